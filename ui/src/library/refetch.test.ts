import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { keepUnchanged, quickFetch, refetchSpacing, ScopedRefetch, type ScopedAnswer } from "./refetch";
import { photo } from "../test/fixtures";
import type { PhotoSummary } from "../shared/types";

interface Call {
  version: string;
  resolve: (answer: string) => void;
}

// A refetcher whose fetches wait until the test answers them; each fetch answers its version's name.
function harness() {
  const calls: Call[] = [];
  const delivered: ScopedAnswer<string>[] = [];
  const refetch = new ScopedRefetch<string>((answer) => delivered.push(answer));
  const request = (scope: string, version: string) =>
    refetch.request(
      scope,
      version,
      () =>
        new Promise<string>((resolve) => {
          calls.push({ version, resolve });
        }),
    );
  // Answers the newest call after `took` milliseconds and lets its promise settle.
  const answer = async (took = 0) => {
    await vi.advanceTimersByTimeAsync(took);
    const call = calls[calls.length - 1];
    call.resolve(`answer ${call.version}`);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { refetch, calls, delivered, request, answer };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("ScopedRefetch", () => {
  it("keeps one fetch of a scope under way and then fetches only the newest version asked for", async () => {
    const { calls, delivered, request, answer } = harness();
    request("1", "a");
    request("1", "b");
    request("1", "c");
    expect(calls.map((call) => call.version)).toEqual(["a"]);

    await answer();
    expect(delivered).toEqual([{ scope: "1", answer: "answer a" }]);
    expect(calls.map((call) => call.version)).toEqual(["a", "c"]);

    await answer();
    expect(delivered.at(-1)).toEqual({ scope: "1", answer: "answer c" });
    expect(calls).toHaveLength(2);
  });

  it("refetches a quick scope at once, at every version", async () => {
    const { calls, delivered, request, answer } = harness();
    request("1", "a");
    for (const version of ["b", "c", "d"]) {
      await answer(quickFetch - 1);
      request("1", version);
    }
    await answer(quickFetch - 1);
    expect(calls.map((call) => call.version)).toEqual(["a", "b", "c", "d"]);
    expect(delivered.map((one) => one.answer)).toEqual(["answer a", "answer b", "answer c", "answer d"]);
  });

  it("starts a refetch no sooner than ten times the last fetch's duration after that fetch began", async () => {
    const { calls, request, answer } = harness();
    request("1", "a");
    await answer(400);
    request("1", "b");
    request("1", "c");
    // Began at 0 and took 400 ms: the next one may begin at 4,000 ms.
    await vi.advanceTimersByTimeAsync(refetchSpacing * 400 - 400 - 1);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((call) => call.version)).toEqual(["a", "c"]);
  });

  it("fetches a new scope at once and drops the old scope's answer", async () => {
    const { calls, delivered, request } = harness();
    request("1/folder:", "a");
    await vi.advanceTimersByTimeAsync(500);
    request("1/folder:2024", "a");
    expect(calls).toHaveLength(2);
    calls[0].resolve("late");
    calls[1].resolve("fresh");
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([{ scope: "1/folder:2024", answer: "fresh" }]);
  });

  it("delivers nothing and fetches nothing more once stopped", async () => {
    const { refetch, calls, delivered, request, answer } = harness();
    request("1", "a");
    await answer(400);
    request("1", "b");
    refetch.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(1);

    request("1", "c");
    refetch.stop();
    calls[1].resolve("late");
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toHaveLength(1);
  });
});

describe("keepUnchanged", () => {
  const a = photo(1, "a.jpg");
  const b = photo(2, "b.jpg");
  const c = photo(3, "c.jpg");

  it("answers the previous list itself when no row changed", () => {
    const previous = [a, b, c];
    const next = structuredClone(previous);
    expect(keepUnchanged(previous, next)).toBe(previous);
  });

  const cases: [string, PhotoSummary[], boolean[]][] = [
    ["a row changed", [a, { ...b, thumbnail: { kind: "made", path: "/t/2-1.jpg" } }, c], [true, false, true]],
    ["rows moved", [c, a, b], [true, true, true]],
    ["a row came", [a, photo(9, "z.jpg"), b, c], [true, false, true, true]],
    ["a row left", [a, c], [true, true]],
  ];
  it.each(cases)("keeps the objects of unchanged rows when %s", (_, nextRows, keptRows) => {
    const previous = [a, b, c];
    const next = structuredClone(nextRows);
    const kept = keepUnchanged(previous, next);
    expect(kept).not.toBe(previous);
    expect(kept).toEqual(next);
    expect(kept.map((row) => previous.includes(row))).toEqual(keptRows);
  });

  it("keeps an answer object whose nested parts are all equal", () => {
    const previous = { ok: true, value: { path: "", photoCount: 3, children: [{ path: "x", photoCount: 1, children: [] }] } };
    expect(keepUnchanged(previous, structuredClone(previous))).toBe(previous);
    const changed = structuredClone(previous);
    changed.value.children[0].photoCount = 2;
    expect(keepUnchanged(previous, changed)).toEqual(changed);
  });
});
