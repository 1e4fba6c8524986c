import { useEffect, useState } from "react";

import { AppController } from "./AppController";
import { checkEnvironment, type AppError } from "../shared/bridge";
import { TooltipProvider } from "../shared/kit";
import { useThemeChoice } from "../shared/theme";
import type { Environment } from "../shared/types";

type RootState = { state: "checking" } | { state: "ready"; environment: Environment } | { state: "failed"; error: AppError };

// Nothing works without Perl and the pinned ExifTool: check them before anything else.
export function App() {
  const [root, setRoot] = useState<RootState>({ state: "checking" });
  const [theme, setTheme] = useThemeChoice();

  useEffect(() => {
    let live = true;
    void checkEnvironment().then((answer) => {
      if (!live) return;
      setRoot(answer.ok ? { state: "ready", environment: answer.value } : { state: "failed", error: answer.error });
    });
    return () => {
      live = false;
    };
  }, []);

  if (root.state === "checking") {
    return (
      <div data-environment="checking" className="flex h-full items-center justify-center text-muted-foreground">
        Checking Tamrel's tools…
      </div>
    );
  }
  if (root.state === "failed") {
    return (
      <div data-environment="failed" className="flex h-full items-center justify-center p-8">
        <div className="flex w-full max-w-2xl flex-col gap-3">
          <h1 className="text-lg font-semibold">Tamrel cannot start</h1>
          <p
            role="alert"
            data-field="message"
            className="rounded-md border border-warning bg-card p-3 font-mono text-sm break-words text-card-foreground"
          >
            {root.error.message}
          </p>
        </div>
      </div>
    );
  }
  return (
    <div data-environment="ready" className="h-full">
      <TooltipProvider>
        <AppController environment={root.environment} theme={theme} onTheme={setTheme} />
      </TooltipProvider>
    </div>
  );
}
