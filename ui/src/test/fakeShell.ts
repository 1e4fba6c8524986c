// A page-side shell for interface tests: commands answer from a table the test gives (a function of
// the arguments, which may throw to reject), events can be sent to whoever listens, and every call
// is recorded.
import type { PickFolderOptions, ShellApi, ShellEvent } from "../shared/shell";
import type { PhotoSummary } from "../shared/types";
import { photoColumnsOf } from "./photoColumns";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  api: ShellApi;
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  pick: (options: Readonly<PickFolderOptions>) => Promise<string | null>;
}

export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const listeners = new Map<string, Map<number, (event: ShellEvent<unknown>) => void>>();
  let nextId = 1;
  const fake: FakeShell = {
    calls: [],
    handlers,
    pick: async () => null,
    api: {
      invoke: async (command, args) => {
        fake.calls.push({ command, args });
        const handler = fake.handlers[command];
        if (handler === undefined) throw `Command ${command} not found`;
        const answer = await handler(args);
        // Handlers list photos as summaries; the page asks for columns.
        if (command === "list_photos" && args.columns === true && Array.isArray(answer)) {
          return photoColumnsOf(answer as PhotoSummary[]);
        }
        return answer;
      },
      listen: async <T,>(event: string, handler: (event: ShellEvent<T>) => void) => {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event)!.set(id, handler as (event: ShellEvent<unknown>) => void);
        return id;
      },
      unlisten: async (event, id) => {
        listeners.get(event)?.delete(id);
      },
      pickFolder: (options) => fake.pick(options),
      convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    },
    emit(event, payload) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  globalThis.__TAMREL__ = fake.api;
  return fake;
}

/** A promise with its resolve and reject at hand, for answers a test releases when it wants. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
