import { useEffect, useState } from "react";

import { checkEnvironment, type CommandResult } from "./bridge";
import { Mark } from "./Mark";
import type { Environment } from "./types";

// Until the library views exist the window shows whether Tamrel can work here at all: the answer
// of the environment check, or why it failed.
export function App() {
  const [result, setResult] = useState<CommandResult<Environment> | null>(null);

  useEffect(() => {
    let live = true;
    void checkEnvironment().then((answer) => {
      if (live) setResult(answer);
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-8 bg-stone-50 p-8 text-stone-900 dark:bg-stone-900 dark:text-stone-100">
      <Mark kind="whole" height={56} />
      <section className="w-full max-w-xl" aria-live="polite">
        {result === null ? (
          <p data-environment="checking" className="text-center text-stone-500">
            Checking the environment…
          </p>
        ) : result.ok ? (
          <dl data-environment="ready" className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm">
            <dt className="text-stone-500">ExifTool</dt>
            <dd data-field="exiftoolVersion">{result.value.exiftoolVersion}</dd>
            <dt className="text-stone-500">Perl</dt>
            <dd data-field="perlPath">{result.value.perlPath}</dd>
            <dt className="text-stone-500">Data folder</dt>
            <dd data-field="appDataDir" className="break-all">
              {result.value.appDataDir}
            </dd>
          </dl>
        ) : (
          <div data-environment="failed" role="alert" className="rounded-md border border-red-300 p-4 text-sm">
            <p className="font-medium">Tamrel cannot work in this environment</p>
            <p data-field="message" className="mt-2 break-words text-red-700 dark:text-red-300">
              {result.error.message}
            </p>
          </div>
        )}
      </section>
    </main>
  );
}
