// When the data of one scope (the folders, the counts, the photo list of one place) is fetched
// again, and how a refetched answer keeps what did not change. A version change asks for a
// refetch; at most one fetch of a scope is under way, the newest version asked for while it ran is
// fetched after it (the versions in between are skipped), and a refetch starts no sooner than
// `refetchSpacing` times the previous fetch's own duration after that fetch began. A fetch quicker
// than `quickFetch` keeps none waiting: a small library is refreshed at every refresh point as it
// comes, and one whose list takes a second spends at most a tenth of the time fetching it.

/** How many times its own duration a fetch keeps the next one of its scope waiting. */
export const refetchSpacing = 10;
/** A fetch that took less than this many milliseconds keeps the next one waiting no time. */
export const quickFetch = 250;

export interface ScopedAnswer<T> {
  scope: string;
  answer: T;
}

interface ScopeState<T> {
  scope: string;
  /** The version the newest request asked for, and the fetch that gets it. */
  wanted: string;
  fetch: () => Promise<T>;
  /** The version of the fetch under way or last begun; null before the first. */
  started: string | null;
  inFlight: boolean;
  /** When the last fetch began and how long it took, in milliseconds. */
  lastStart: number;
  lastDuration: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export class ScopedRefetch<T> {
  private state: ScopeState<T> | null = null;

  constructor(
    private readonly deliver: (answer: ScopedAnswer<T>) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /**
   * Asks for the data of `scope` at `version`. A new scope is fetched at once and drops any answer
   * still under way for the old one; a new version of the same scope waits by the rule above.
   */
  request(scope: string, version: string, fetch: () => Promise<T>): void {
    const state = this.state;
    if (state !== null && state.scope === scope) {
      state.wanted = version;
      state.fetch = fetch;
      this.schedule(state);
      return;
    }
    this.stop();
    const fresh: ScopeState<T> = {
      scope,
      wanted: version,
      fetch,
      started: null,
      inFlight: false,
      lastStart: 0,
      lastDuration: 0,
      timer: null,
    };
    this.state = fresh;
    this.start(fresh);
  }

  /** Drops the answer under way and the waiting refetch (the view went away). */
  stop(): void {
    if (this.state?.timer != null) clearTimeout(this.state.timer);
    this.state = null;
  }

  private schedule(state: ScopeState<T>): void {
    if (state.inFlight || state.timer !== null || state.started === state.wanted) return;
    const wait =
      state.lastDuration < quickFetch ? 0 : state.lastStart + refetchSpacing * state.lastDuration - this.now();
    if (wait <= 0) return this.start(state);
    state.timer = setTimeout(() => {
      state.timer = null;
      if (this.state === state) this.schedule(state);
    }, wait);
  }

  private start(state: ScopeState<T>): void {
    const begun = this.now();
    state.inFlight = true;
    state.started = state.wanted;
    state.lastStart = begun;
    const settle = () => {
      state.inFlight = false;
      state.lastDuration = this.now() - begun;
      return this.state === state;
    };
    state.fetch().then(
      (answer) => {
        if (!settle()) return;
        this.deliver({ scope: state.scope, answer });
        this.schedule(state);
      },
      (failure: unknown) => {
        if (settle()) this.schedule(state);
        throw failure;
      },
    );
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function idOf(value: unknown): number | undefined {
  return isPlainObject(value) && typeof value.id === "number" ? value.id : undefined;
}

/**
 * `next` with every part that equals the same part of `previous` replaced by that part, so a
 * refetched answer keeps the objects of the rows (and of the whole answer) that did not change and
 * whatever is drawn from them is not drawn again. Array items that carry a numeric "id" are matched
 * by it, wherever they moved to; other items by their place.
 */
export function keepUnchanged<T>(previous: T, next: T): T {
  if (Object.is(previous, next)) return previous;
  if (Array.isArray(previous) && Array.isArray(next)) {
    // A column of a whole library's list that did not change is kept without building a copy of it.
    if (previous.length === next.length && previous.every((item, place) => Object.is(item, next[place]))) return previous;
    const byId = new Map<number, unknown>();
    for (const item of previous) {
      const id = idOf(item);
      if (id !== undefined) byId.set(id, item);
    }
    let same = previous.length === next.length;
    const kept = next.map((item, place) => {
      const id = idOf(item);
      const before = id !== undefined ? byId.get(id) : place < previous.length ? previous[place] : undefined;
      const result = before === undefined ? item : keepUnchanged(before, item);
      if (result !== previous[place]) same = false;
      return result;
    });
    return (same ? previous : kept) as T;
  }
  if (isPlainObject(previous) && isPlainObject(next)) {
    const keys = Object.keys(next);
    let same = keys.length === Object.keys(previous).length;
    const kept: Record<string, unknown> = {};
    for (const key of keys) {
      const result = Object.hasOwn(previous, key) ? keepUnchanged(previous[key], next[key]) : next[key];
      if (result !== previous[key] || !Object.hasOwn(previous, key)) same = false;
      kept[key] = result;
    }
    return (same ? previous : kept) as T;
  }
  return next;
}
