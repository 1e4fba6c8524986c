// IPTC text through the real window: another program's UTF-8 and Latin-1 that declare no character
// set are shown as the text they hold, text that declares Latin-1 as Latin-1, and a write keeps
// that text for every program.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { clickOn, openFromStart, openTamrelIn, propertyOf, repo, tempDir, typeInto, waitForText, waitUntil } from "./harness.js";

const exiftool = path.join(repo, "build/share/tamrel/exiftool/exiftool");

// Runs the pinned ExifTool as it is, outside the program.
function runExiftool(args) {
  return execFileSync("/usr/bin/perl", [exiftool, "-config", "", ...args]).toString("utf8");
}

// The IPTC values of a file byte for byte ("iptc=UTF8" converts nothing), with the declared set.
function iptcBytesOf(file) {
  return JSON.parse(runExiftool(["-charset", "iptc=UTF8", "-json", "-n", "-IPTC:City", "-IPTC:By-line", "-IPTC:ObjectName", "-IPTC:CodedCharacterSet", file]))[0];
}

describe("IPTC text and its character set", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const mixed = path.join(photos, "mixed.jpg");
  const declared = path.join(photos, "declared.jpg");
  let tamrel;
  let driver;

  const tile = (name) => By.css(`[data-photo-id][aria-label=${JSON.stringify(name)}]`);
  const panel = By.css('aside[aria-label="Metadata"]');
  const inPanel = (xpath) => By.xpath(`//aside[@aria-label="Metadata"]${xpath}`);
  const tab = (name) => inPanel(`//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(name)})]`);
  const input = (label) => By.css(`aside[aria-label="Metadata"] input[aria-label=${JSON.stringify(label)}]`);
  const clickInPanel = (locator) => clickOn(driver, locator, { reveal: true });
  const waitForValue = (locator, value) =>
    waitUntil(driver, async () => (await propertyOf(driver, locator, "value")) === value, 15_000, `${locator} reads ${value}`);

  before(async () => {
    mkdirSync(photos, { recursive: true });
    execFileSync("/usr/bin/vips", ["black", mixed, "8", "6"]);
    // The city as UTF-8 bytes and the creator as Latin-1 bytes, neither declared.
    runExiftool(["-overwrite_original", "-q", "-charset", "iptc=UTF8", "-IPTC:City=Zürich", mixed]);
    runExiftool(["-overwrite_original", "-q", "-IPTC:By-line=Müller", mixed]);
    assert.equal(iptcBytesOf(mixed).CodedCharacterSet, undefined);
    // Declared Latin-1 whose bytes would also read as the UTF-8 "étude".
    execFileSync("/usr/bin/vips", ["black", declared, "8", "6"]);
    runExiftool(["-overwrite_original", "-q", "-IPTC:CodedCharacterSet=ESC - A", "-IPTC:City=Ã©tude", declared]);
    assert.equal(iptcBytesOf(declared).City, "étude");

    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    await driver.wait(until.elementLocated(tile("mixed.jpg")), 10_000);
    await driver.wait(until.elementLocated(tile("declared.jpg")), 10_000);
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("each value is shown as the text it holds, and a title write keeps it in every program", async () => {
    await clickOn(driver, tile("mixed.jpg"));
    await waitForText(driver, panel, /mixed\.jpg/, 15_000, "the panel names the photo");
    await clickInPanel(tab("Location"));
    await waitForValue(input("City"), "Zürich");
    await clickInPanel(tab("Description"));
    await waitForValue(input("Creator"), "Müller");

    await typeInto(driver, input("Title"), "Harbour");
    await clickInPanel(inPanel(`//button[normalize-space(.)="Apply"]`));
    await waitForText(driver, panel, /Written to the photo\./, 15_000, "the write's outcome");

    // Declared UTF-8 now, with each value's bytes the text it held.
    const bytes = iptcBytesOf(mixed);
    assert.equal(bytes.CodedCharacterSet, "\u001b%G");
    assert.equal(bytes.City, "Zürich");
    assert.equal(bytes["By-line"], "Müller");
    // The panel, having read the photo again, still shows the same text.
    await waitForValue(input("Title"), "Harbour");
    await waitForValue(input("Creator"), "Müller");
    await clickInPanel(tab("Location"));
    await waitForValue(input("City"), "Zürich");
  });

  test("text that declares Latin-1 is shown and kept as Latin-1", async () => {
    await clickOn(driver, tile("declared.jpg"));
    await waitForText(driver, panel, /declared\.jpg/, 15_000, "the panel names the photo");
    await clickInPanel(tab("Location"));
    await waitForValue(input("City"), "Ã©tude");

    await clickInPanel(tab("Description"));
    await typeInto(driver, input("Title"), "Harbour");
    await clickInPanel(inPanel(`//button[normalize-space(.)="Apply"]`));
    // Declared UTF-8 once written, with the city's bytes the Latin-1 text it held.
    await waitUntil(driver, async () => iptcBytesOf(declared).ObjectName === "Harbour", 15_000, "the title written");
    const bytes = iptcBytesOf(declared);
    assert.equal(bytes.CodedCharacterSet, "\u001b%G");
    assert.equal(bytes.City, "Ã©tude");
    await clickInPanel(tab("Location"));
    await waitForValue(input("City"), "Ã©tude");
  });
});
