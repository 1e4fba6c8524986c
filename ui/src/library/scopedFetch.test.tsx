// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import { useScopedFetch } from "./LibraryBrowser";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

// A scan's refresh points come faster than a big library's list can be fetched: the list is
// fetched once at a time, the newest version wins, and the rows that did not change stay the
// same objects.
it("fetches a scope once at a time, keeps the newest answer and the unchanged rows", async () => {
  const pending: ((rows: { id: number; name: string }[]) => void)[] = [];
  const fetch = vi.fn(() => new Promise<{ id: number; name: string }[]>((resolve) => pending.push(resolve)));
  const { result, rerender } = renderHook(({ version }) => useScopedFetch("1/folder:", version, fetch), {
    initialProps: { version: "1" },
  });
  for (const version of ["2", "3", "4"]) rerender({ version });
  expect(fetch).toHaveBeenCalledTimes(1);

  await act(async () => {
    await vi.advanceTimersByTimeAsync(400);
    pending[0]([{ id: 1, name: "a" }, { id: 2, name: "b" }]);
  });
  const first = result.current!;
  expect(first.map((row) => row.name)).toEqual(["a", "b"]);
  // That fetch took 400 ms: the next one waits until ten times that after it began.
  await act(() => vi.advanceTimersByTimeAsync(3599));
  expect(fetch).toHaveBeenCalledTimes(1);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(fetch).toHaveBeenCalledTimes(2);

  await act(async () => {
    pending[1]([{ id: 2, name: "b" }, { id: 1, name: "a2" }]);
    await vi.advanceTimersByTimeAsync(0);
  });
  expect(result.current!.map((row) => row.name)).toEqual(["b", "a2"]);
  expect(result.current![0]).toBe(first[1]);
  await act(() => vi.advanceTimersByTimeAsync(10_000));
  expect(fetch).toHaveBeenCalledTimes(2);
});
