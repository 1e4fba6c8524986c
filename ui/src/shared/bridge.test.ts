import { afterEach, describe, expect, it, vi } from "vitest";

import {
  callCommand,
  checkEnvironment,
  describeThrown,
  isAppError,
  listLibraries,
  listPhotos,
  pickFolder,
  subscribeScanEvents,
} from "./bridge";
import type { ShellApi, ShellEvent } from "./shell";

// A page-side shell whose invoke answers what a test tells it to.
function fakeShell(overrides: Partial<ShellApi> = {}): ShellApi {
  const api: ShellApi = {
    invoke: vi.fn(async () => null),
    listen: vi.fn(async () => 1),
    unlisten: vi.fn(async () => undefined),
    pickFolder: vi.fn(async () => null),
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    ...overrides,
  };
  globalThis.__TAMREL__ = api;
  return api;
}

afterEach(() => {
  globalThis.__TAMREL__ = undefined;
});

describe("isAppError", () => {
  it.each([
    [{ kind: "io", message: "m", path: null }, true],
    [{ kind: "notFound", message: "m", path: "/p" }, true],
    [{ kind: "internal", message: "", path: null, extra: 1 }, true],
    [{ kind: "io", message: "m" }, false],
    [{ kind: "bogus", message: "m", path: null }, false],
    [{ kind: "io", message: 1, path: null }, false],
    [{ kind: "io", message: "m", path: 3 }, false],
    [{ kind: "io", message: "m", path: undefined }, false],
    [null, false],
    ["io", false],
    [["io", "m", null], false],
  ])("%j -> %s", (value, expected) => {
    expect(isAppError(value)).toBe(expected);
  });
});

describe("describeThrown", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each([
    [new TypeError("bad"), "TypeError: bad"],
    ["abc", '"abc"'],
    [42, "42"],
    [null, "null"],
    [{ a: [1] }, '{"a":[1]}'],
    [undefined, "undefined"],
    [10n, "10"],
    [cyclic, "[object Object]"],
  ])("%s", (value, expected) => {
    expect(describeThrown(value)).toBe(expected);
  });
});

describe("callCommand", () => {
  it("answers the value of a command that succeeds", async () => {
    fakeShell({ invoke: vi.fn(async () => ({ exiftoolVersion: "13.59" })) });
    await expect(callCommand("check_environment", {})).resolves.toEqual({
      ok: true,
      value: { exiftoolVersion: "13.59" },
    });
  });

  const internal = (message: string) => ({ ok: false, error: { kind: "internal", message, path: null } });
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;

  it.each([
    ["an AppError", { kind: "io", message: "m", path: null }, { ok: false, error: { kind: "io", message: "m", path: null } }],
    [
      "an object without path",
      { kind: "io", message: "m" },
      internal('list_photos failed with a value that is not an AppError: {"kind":"io","message":"m"}'),
    ],
    ["a bare string", "abc", internal('list_photos failed with a value that is not an AppError: "abc"')],
    [
      "an Error",
      new RangeError("too far"),
      internal("list_photos failed with a value that is not an AppError: RangeError: too far"),
    ],
    ["a value without JSON text", cyclic, internal("list_photos failed with a value that is not an AppError: [object Object]")],
  ])("turns a rejection with %s into a CommandResult", async (_, rejection, expected) => {
    fakeShell({ invoke: vi.fn(() => Promise.reject(rejection)) });
    await expect(callCommand("list_photos", { libraryId: 1 })).resolves.toEqual(expected);
  });

  it("never rejects, even when the call itself throws or the shell is missing", async () => {
    fakeShell({
      invoke: vi.fn(() => {
        throw new TypeError("Do not know how to serialize a BigInt");
      }),
    });
    await expect(callCommand("get_photo", { photoId: 1n })).resolves.toEqual(
      internal("get_photo failed with a value that is not an AppError: TypeError: Do not know how to serialize a BigInt"),
    );
    globalThis.__TAMREL__ = undefined;
    const result = await callCommand("list_libraries", {});
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.error.kind).toBe("internal");
  });

  it.each([
    ["Infinity", Infinity],
    ["-Infinity", -Infinity],
    ["NaN", NaN],
  ])("never sends %s, which would reach the native side as null", async (text, value) => {
    const api = fakeShell();
    const result = await callCommand("write_metadata", { photoIds: [1], edit: { altitude: { state: "set", value } } });
    expect(api.invoke).not.toHaveBeenCalled();
    expect(result).toEqual(internal(`write_metadata was not sent: edit.altitude.value is ${text}, not a finite number`));
  });

  it.each([
    [{ photoIds: [1, 2, NaN] }, "photoIds.2 is NaN"],
    [{ edits: [{ value: 1 }, { value: -Infinity }] }, "edits.1.value is -Infinity"],
    [{ grid: [[1], [2, Infinity]] }, "grid.1.1 is Infinity"],
  ])("names where in a list a number is not finite: %j", async (args, where) => {
    const api = fakeShell();
    const result = await callCommand("get_selection", args);
    expect(api.invoke).not.toHaveBeenCalled();
    expect(result).toEqual(internal(`get_selection was not sent: ${where}, not a finite number`));
  });

  it("sends the arguments exactly as listed", async () => {
    const api = fakeShell();
    await checkEnvironment();
    await listLibraries();
    await listPhotos(7, { kind: "smartCollection", collection: "missingDate" });
    expect(api.invoke).toHaveBeenNthCalledWith(1, "check_environment", {});
    expect(api.invoke).toHaveBeenNthCalledWith(2, "list_libraries", {});
    expect(api.invoke).toHaveBeenNthCalledWith(3, "list_photos", {
      libraryId: 7,
      filter: { kind: "smartCollection", collection: "missingDate" },
      columns: true,
    });
  });
});

describe("job subscriptions", () => {
  it("hands both events to the callback and ends both subscriptions together", async () => {
    const handlers = new Map<string, (event: ShellEvent<unknown>) => void>();
    let nextId = 10;
    const api = fakeShell({
      listen: vi.fn(async (event: string, handler: (event: ShellEvent<never>) => void) => {
        handlers.set(event, handler as (event: ShellEvent<unknown>) => void);
        return nextId++;
      }) as ShellApi["listen"],
    });
    const messages: unknown[] = [];
    const unsubscribe = await subscribeScanEvents((message) => messages.push(message));
    handlers.get("scan:progress")!({ event: "scan:progress", id: 10, payload: { jobId: 1, done: 2 } });
    handlers.get("scan:done")!({ event: "scan:done", id: 11, payload: { jobId: 1 } });
    expect(messages).toEqual([
      { kind: "progress", progress: { jobId: 1, done: 2 } },
      { kind: "done", report: { jobId: 1 } },
    ]);
    unsubscribe();
    expect(api.unlisten).toHaveBeenCalledWith("scan:progress", 10);
    expect(api.unlisten).toHaveBeenCalledWith("scan:done", 11);
  });

  it("ends both subscriptions without an unhandled rejection when the shell refuses to end them", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      let nextId = 10;
      const ended: [string, number][] = [];
      // A plain function: a mock would itself watch the promise it answers and so handle the rejection.
      fakeShell({
        listen: vi.fn(async () => nextId++) as ShellApi["listen"],
        unlisten: async (event, id) => {
          ended.push([event, id]);
          throw new Error("no such subscription");
        },
      });
      const unsubscribe = await subscribeScanEvents(() => undefined);
      unsubscribe();
      expect(ended).toEqual([
        ["scan:progress", 10],
        ["scan:done", 11],
      ]);
      // Node reports the rejections a turn left unhandled once that turn's promise jobs have run:
      // by the next turn of the event loop it has spoken.
      await new Promise((resolve) => setImmediate(resolve));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });

  it("fails as a whole, leaving no subscription behind", async () => {
    const api = fakeShell({
      listen: vi.fn(async (event: string) => {
        if (event === "scan:done") throw new Error("refused");
        return 5;
      }) as ShellApi["listen"],
    });
    await expect(subscribeScanEvents(() => undefined)).rejects.toThrow("refused");
    expect(api.unlisten).toHaveBeenCalledWith("scan:progress", 5);
  });
});

describe("pickFolder", () => {
  it("passes unchangeable options and answers null on cancel", async () => {
    const api = fakeShell();
    await expect(pickFolder({ title: "Open folder", directory: true, multiple: false })).resolves.toBeNull();
    const options = vi.mocked(api.pickFolder).mock.calls[0][0];
    expect(options).toEqual({ title: "Open folder", directory: true, multiple: false });
    expect(Object.isFrozen(options)).toBe(true);
  });
});
