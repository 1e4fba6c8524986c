// The desktop shell's page-side API, defined by the shell before any page script runs.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface PickFolderOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
}

export interface ShellApi {
  /** Calls a native command; rejects with the command's error value unchanged. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; answers the subscription's id. */
  listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  /** Opens the folder picker; answers the picked folder or null when cancelled. */
  pickFolder(options: Readonly<PickFolderOptions>): Promise<string | null>;
  /** The asset-scheme URL of a file path. */
  convertFileSrc(path: string): string;
  /**
   * What the run told the pages before this one of the open library and the latest scan and write
   * (a page loaded anew after its web process ended). Absent where the shell keeps nothing.
   */
  jobs?(): Promise<unknown>;
}

declare global {
  var __TAMREL__: ShellApi | undefined;
}

export function shell(): ShellApi {
  const api = globalThis.__TAMREL__;
  if (api === undefined) throw new Error("The Tamrel shell is not available in this page");
  return api;
}
