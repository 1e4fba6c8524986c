import { describe, expect, it } from "vitest";

import {
  addKeyword,
  checkCoordinates,
  checkDateDraft,
  checkEdits,
  checkZoneOffset,
  clearField,
  dateFromFileTime,
  editSummary,
  hasEdits,
  isBlank,
  joinWithAnd,
  keepKeyword,
  parseDecimal,
  type PendingEdits,
  removeKeyword,
  setStars,
  shownDate,
  typeAltitude,
  typeCoordinates,
  typeDate,
  typeText,
  zoneOffsets,
} from "./editModel";
import type { FieldView } from "./types";

const nothing = { kind: "same", value: null } as const;
const mixed = { kind: "mixed", distinctCount: 2 } as const;
const city: FieldView<string> = { kind: "same", value: "Ghent" };

describe("isBlank", () => {
  it.each([
    ["", true],
    [" \t\n", true],
    ["\u00a0\u2003\u3000\u0085", true],
    ["\ufeff", false],
    [" a ", false],
  ])("%j -> %s", (text, blank) => expect(isBlank(text)).toBe(blank));
});

describe("typing a text field", () => {
  it.each<[string, FieldView<string>, string, PendingEdits]>([
    ["a different value", city, "Bruges", { city: { state: "set", value: "Bruges" } }],
    ["the shown value back", city, "Ghent", {}],
    ["an emptied field that holds a value", city, "", { city: { state: "set", value: "" } }],
    ["blanks into an empty field", nothing, "  ", {}],
    ["blanks into a mixed field", mixed, " ", {}],
    ["text with blanks around it, kept as typed", nothing, " Gent ", { city: { state: "set", value: " Gent " } }],
  ])("%s", (_, current, typed, expected) => {
    expect(typeText({}, "city", typed, current)).toEqual(expected);
  });

  it("drops the entry when the shown value is typed back, and never changes its input", () => {
    const start: PendingEdits = { title: { state: "set", value: "x" } };
    const typed = typeText(start, "city", "Bruges", city);
    const back = typeText(typed, "city", "Ghent", city);
    expect(start).toEqual({ title: { state: "set", value: "x" } });
    expect(hasEdits(typeText({}, "city", "Ghent", city))).toBe(false);
    expect(back).toEqual(start);
  });
});

describe("typing altitude and coordinates", () => {
  it("compares with the shortest decimal text of the shown altitude", () => {
    expect(typeAltitude({}, "-12.5", { kind: "same", value: -12.5 })).toEqual({});
    expect(typeAltitude({}, "-12.50", { kind: "same", value: -12.5 })).toEqual({
      altitude: { state: "set", value: "-12.50" },
    });
    expect(typeAltitude({}, "1540", { kind: "same", value: 1540 })).toEqual({});
  });

  it("keeps coordinates untouched only when both halves match or both are blank over nothing", () => {
    const shown = { kind: "same", value: { latitude: 51.05, longitude: 3.7 } } as const;
    expect(typeCoordinates({}, { latitude: "51.05", longitude: "3.7" }, shown)).toEqual({});
    expect(typeCoordinates({}, { latitude: " ", longitude: "" }, nothing)).toEqual({});
    expect(typeCoordinates({}, { latitude: "51.05", longitude: "" }, shown)).toEqual({
      coordinates: { state: "set", value: { latitude: "51.05", longitude: "" } },
    });
  });
});

describe("typing a date", () => {
  const dated: FieldView<never> = {
    kind: "same",
    value: { kind: "value", local: "2023-03-05T18:32:00", zoneOffset: "+01:00" } as never,
  };

  it("shows the date, time and zone of a same value, and nothing for other kinds", () => {
    expect(shownDate(dated)).toEqual({ date: "2023-03-05", time: "18:32:00", zoneOffset: "+01:00" });
    expect(shownDate({ kind: "same", value: { kind: "foreign", raw: "x" } })).toEqual({ date: "", time: "", zoneOffset: null });
  });

  it("treats 18:32 as 18:32:00 when comparing with the shown date", () => {
    expect(typeDate({}, { date: "2023-03-05", time: "18:32", zoneOffset: "+01:00" }, dated)).toEqual({});
    expect(typeDate({}, { date: "2023-03-05", time: "18:32", zoneOffset: null }, dated)).toEqual({
      dateTaken: { date: "2023-03-05", time: "18:32", zoneOffset: null },
    });
  });

  it("reads a file modified time into a draft", () => {
    expect(dateFromFileTime("2024-05-01T09:15:00+02:00")).toEqual({ date: "2024-05-01", time: "09:15:00", zoneOffset: "+02:00" });
    expect(() => dateFromFileTime("2024-05-01 09:15:00")).toThrow(/"2024-05-01 09:15:00" is not in the native side's form/);
  });
});

describe("checkZoneOffset", () => {
  it("accepts every offered zone", () => {
    expect(zoneOffsets).toHaveLength(39);
    for (const { offset } of zoneOffsets) expect(checkZoneOffset(offset)).toBe(offset);
  });

  it.each(["+24:00", "+05:60", "05:00", "+5:00", "", "Z"])("refuses %j", (text) => {
    expect(() => checkZoneOffset(text)).toThrow(`"${text}" is not a zone offset like +04:30 or -05:00`);
  });
});

describe("keywords", () => {
  const held = {
    keywords: [
      { keyword: "sea", count: 5 },
      { keyword: "dog", count: 2 },
    ],
    photoCount: 5,
  };

  it("does nothing when every readable photo already holds the added keyword", () => {
    expect(addKeyword({}, "sea", held)).toEqual({});
  });

  it("adds a partly held keyword, and moves it between the lists on remove and add", () => {
    const added = addKeyword({}, "dog", held);
    expect(added).toEqual({ keywords: { add: ["dog"], remove: [] } });
    const removed = removeKeyword(added, "dog", held);
    expect(removed).toEqual({ keywords: { add: [], remove: ["dog"] } });
    expect(addKeyword(removed, "dog", held)).toEqual({ keywords: { add: ["dog"], remove: [] } });
  });

  it("removing a keyword that is only added takes it out again", () => {
    const added = addKeyword({}, "cat", held);
    expect(removeKeyword(added, "cat", held)).toEqual({});
  });

  it("compares keywords exactly, case included", () => {
    expect(addKeyword({}, "Sea", held)).toEqual({ keywords: { add: ["Sea"], remove: [] } });
  });

  it("keeps a keyword by taking it out of both lists", () => {
    expect(keepKeyword({ keywords: { add: ["a"], remove: ["dog"] } }, "dog")).toEqual({ keywords: { add: ["a"], remove: [] } });
  });

  it.each([
    [() => addKeyword({}, " ", held), 'A blank keyword " " was added'],
    [() => removeKeyword({}, "cat", held), 'Keyword "cat" was removed but is neither held nor added'],
  ])("refuses what the editor never does (%#)", (run, message) => {
    expect(run).toThrow(message);
  });
});

describe("setStars", () => {
  it("drops the entry when the photos already share that star count", () => {
    const three = { kind: "same", value: { kind: "value", stars: 3 } } as const;
    expect(setStars({ rating: { state: "clear" } }, 3, three)).toEqual({});
    expect(setStars({}, 4, three)).toEqual({ rating: { state: "set", value: 4 } });
    expect(setStars({}, 3, { kind: "mixed", values: [{ kind: "value", stars: 3 }] })).toEqual({
      rating: { state: "set", value: 3 },
    });
  });
});

describe("parseDecimal", () => {
  it.each([
    ["12.5", 12.5],
    [" 12.5\n", 12.5],
    ["-0.25", -0.25],
    ["+5", null],
    [".5", null],
    ["5.", null],
    ["1e3", null],
    ["1,5", null],
    ["", null],
  ])("%j -> %s", (text, value) => expect(parseDecimal(text)).toBe(value));

  // Digits enough to round to Infinity make a number the native side cannot take.
  it.each([
    ["1 and 400 zeros", `1${"0".repeat(400)}`, null],
    ["-1 and 400 zeros", `-1${"0".repeat(400)}`, null],
    ["400 decimal zeros and 1", `0.${"0".repeat(400)}1`, 0],
  ])("%s -> %s", (_, text, value) => expect(parseDecimal(text)).toBe(value));
});

describe("checkDateDraft", () => {
  it.each([
    [{ date: "", time: "10:00", zoneOffset: "+01:00" }, "Date taken needs a date."],
    [{ date: "2023-02-29", time: "", zoneOffset: null }, 'Date taken "2023-02-29" is not a real date.'],
    [{ date: "1900-02-29", time: "", zoneOffset: null }, 'Date taken "1900-02-29" is not a real date.'],
    [{ date: " 2024-01-01", time: "", zoneOffset: null }, 'Date taken " 2024-01-01" is not a real date.'],
    [{ date: "2024-13-01", time: "", zoneOffset: null }, 'Date taken "2024-13-01" is not a real date.'],
    [{ date: "2024-02-29", time: "7:05", zoneOffset: null }, 'Time "7:05" must look like 18:32:04.'],
    [{ date: "2024-02-29", time: "24:00", zoneOffset: null }, 'Time "24:00" must look like 18:32:04.'],
  ])("%j gives a problem", (draft, problem) => {
    expect(checkDateDraft(draft)).toEqual({ kind: "problem", problem });
  });

  it.each([
    [{ date: "2024-02-29", time: "", zoneOffset: null }, "2024-02-29T00:00:00", null],
    [{ date: "2000-02-29", time: "18:32", zoneOffset: "+05:45" }, "2000-02-29T18:32:00", "+05:45"],
    [{ date: "0000-02-29", time: "23:59:59", zoneOffset: null }, "0000-02-29T23:59:59", null],
  ])("%j passes", (draft, local, zoneOffset) => {
    expect(checkDateDraft(draft)).toEqual({ kind: "value", value: { kind: "value", local, zoneOffset } });
  });
});

describe("checkCoordinates", () => {
  it.each([
    [" ", "", "Coordinates are empty. Use × to clear them."],
    ["51", " ", "Coordinates need both latitude and longitude."],
    ["90.0001", "0", "Latitude must be a number from -90 to 90."],
    ["x", "0", "Latitude must be a number from -90 to 90."],
    ["0", "-180.5", "Longitude must be a number from -180 to 180."],
    ["0", `-1${"0".repeat(400)}`, "Longitude must be a number from -180 to 180."],
  ])("%j, %j -> %s", (latitude, longitude, problem) => {
    expect(checkCoordinates({ latitude, longitude })).toEqual({ kind: "problem", problem });
  });

  it("accepts the limits themselves", () => {
    expect(checkCoordinates({ latitude: "90", longitude: "-180" })).toEqual({
      kind: "value",
      value: { latitude: 90, longitude: -180 },
    });
  });
});

describe("checkEdits", () => {
  it("builds the edit in field order with the forms the native side takes", () => {
    const edits: PendingEdits = {
      rating: { state: "clear" },
      keywords: { add: ["a"], remove: [] },
      title: { state: "set", value: " Sunset " },
      altitude: { state: "set", value: " 12.5 " },
      city: { state: "clear" },
      coordinates: { state: "set", value: { latitude: "51.05", longitude: "3.7" } },
      dateTaken: "eachFileModifiedTime",
    };
    const check = checkEdits(edits);
    expect(check).toEqual({
      kind: "ready",
      edit: {
        dateTaken: { kind: "fileModifiedTime" },
        coordinates: { state: "set", value: { latitude: 51.05, longitude: 3.7 } },
        altitude: { state: "set", value: 12.5 },
        city: { state: "clear" },
        title: { state: "set", value: " Sunset " },
        keywords: { add: ["a"], remove: [] },
        rating: { state: "clear" },
      },
    });
    expect(check.kind === "ready" && Object.keys(check.edit)).toEqual([
      "dateTaken",
      "coordinates",
      "altitude",
      "city",
      "title",
      "keywords",
      "rating",
    ]);
  });

  it.each<[string, PendingEdits, string[]]>([
    ["one blank field", { altitude: { state: "set", value: "" } }, ["Altitude is empty. Use × to clear it."]],
    [
      "two blank fields",
      { creator: { state: "set", value: " " }, title: { state: "set", value: "" } },
      ["Title and creator are empty. Use × to clear them."],
    ],
    [
      "three blank fields, altitude found first",
      {
        title: { state: "set", value: "" },
        city: { state: "set", value: "" },
        altitude: { state: "set", value: "\t" },
      },
      ["Altitude, city and title are empty. Use × to clear them."],
    ],
    ["altitude with a comma", { altitude: { state: "set", value: "12,5" } }, ["Altitude must be a number of meters, like 1540 or -12.5."]],
    [
      "an altitude too large to be a finite number",
      { altitude: { state: "set", value: `1${"0".repeat(400)}` } },
      ["Altitude must be a number of meters, like 1540 or -12.5."],
    ],
    ["only a zone chosen", { dateTaken: { date: "", time: "", zoneOffset: "+02:00" } }, ["Date taken needs a date."]],
    [
      "every kind at once, in their fixed order",
      {
        altitude: { state: "set", value: "high" },
        coordinates: { state: "set", value: { latitude: "1", longitude: "" } },
        dateTaken: { date: "2023-02-30", time: "", zoneOffset: null },
        title: { state: "set", value: " " },
      },
      [
        "Title is empty. Use × to clear it.",
        'Date taken "2023-02-30" is not a real date.',
        "Coordinates need both latitude and longitude.",
        "Altitude must be a number of meters, like 1540 or -12.5.",
      ],
    ],
    [
      "control characters other than tab, line feed and carriage return, per field",
      {
        title: { state: "set", value: "tit\u000bX" },
        description: { state: "set", value: "des\u0001X" },
        creator: { state: "set", value: "ok\ttab\r\nlines" },
        keywords: { add: ["esc\u001b"], remove: ["nel\u0085"] },
      },
      [
        "Title holds the control character U+000B, which photo metadata cannot carry.",
        "Description holds the control character U+0001, which photo metadata cannot carry.",
        'Keyword "esc\\u001b" holds the control character U+001B, which photo metadata cannot carry.',
        'Keyword "nel\u0085" holds the control character U+0085, which photo metadata cannot carry.',
      ],
    ],
  ])("blocks %s", (_, edits, problems) => {
    expect(checkEdits(edits)).toEqual({ kind: "blocked", problems });
  });
});

describe("editSummary", () => {
  it.each<[PendingEdits, string]>([
    [{}, "No changes"],
    [
      {
        rating: { state: "set", value: 2 },
        city: { state: "clear" },
        dateTaken: { date: "2024-01-01", time: "", zoneOffset: null },
        title: { state: "set", value: "t" },
        keywords: { add: ["a \"b\""], remove: ["x", "y", "z"] },
      },
      'Writes date taken, title and rating. Clears city. Adds keyword "a "b"". Removes keywords "x", "y" and "z".',
    ],
    [{ dateTaken: "eachFileModifiedTime" }, "Writes date taken."],
    [
      { title: { state: "set", value: "" }, altitude: { state: "set", value: "x" } },
      "Title is empty. Use × to clear it. Altitude must be a number of meters, like 1540 or -12.5.",
    ],
  ])("%j -> %s", (edits, summary) => expect(editSummary(edits)).toBe(summary));

  it("counts a cleared field as a clear", () => {
    expect(editSummary(clearField({}, "coordinates"))).toBe("Clears coordinates.");
  });
});

describe("joinWithAnd", () => {
  it.each([
    [[], ""],
    [["a"], "a"],
    [["a", "b"], "a and b"],
    [["a", "b", "c"], "a, b and c"],
  ])("%j -> %j", (items, text) => expect(joinWithAnd(items)).toBe(text));
});
