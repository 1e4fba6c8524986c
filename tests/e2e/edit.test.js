// The editing road through the real window: the folder tree and a smart collection filter the grid,
// one photo and then several show their metadata in the panel, a title, a keyword and a rating are
// written into the file (with its backup), the raw metadata dialog lists the file's tags, and the
// original is restored from the panel.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import { inPage, openFromStart, openTamrel, repo, tempDir } from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const exiftool = path.join(repo, "build/share/tamrel/exiftool/exiftool");
const shots = process.env.TAMREL_E2E_SHOTS;

// Reads tags of a file with the pinned ExifTool, independently of the program (numbers unformatted).
function tagsOf(file, tags) {
  const out = execFileSync("/usr/bin/perl", [exiftool, "-json", "-n", ...tags.map((tag) => `-${tag}`), file]);
  return JSON.parse(out.toString("utf8"))[0];
}

// Keeps a screenshot of the window when TAMREL_E2E_SHOTS names a folder (for looking at the window).
async function shot(driver, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, `${name}.png`), await driver.takeScreenshot(), "base64");
}

const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;

describe("browsing, editing and restoring a photo through the window", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const beach = path.join(photos, "trip", "beach.jpg");
  let tamrel;
  let driver;

  const tiles = async () => {
    const found = await driver.findElements(By.css("[data-photo-id]"));
    return Promise.all(found.map((tile) => tile.getAttribute("aria-label")));
  };
  const waitForTiles = (names) =>
    driver.wait(async () => JSON.stringify((await tiles()).sort()) === JSON.stringify([...names].sort()), 10_000, `tiles ${names}`);
  const tile = (name) => driver.findElement(By.css(`[data-photo-id][aria-label=${JSON.stringify(name)}]`));
  const panel = () => driver.findElement(By.css('aside[aria-label="Metadata"]'));
  // WebKitWebDriver does not scroll inside the panel's own scrolling box before a click.
  const reveal = async (element) => {
    await driver.executeScript(`arguments[0].scrollIntoView({ block: "center" })`, element);
    return element;
  };
  const panelButton = async (text) => reveal(await (await panel()).findElement(By.xpath(`.//button[${xpathText(text)}]`)));
  const tab = async (name) => (await panel()).findElement(By.xpath(`.//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(name)})]`));
  const titleInput = async () => (await panel()).findElement(By.css('input[aria-label="Title"]'));
  // textContent rather than the rendered text: WebKitWebDriver leaves some truncated texts out.
  const panelText = async () => (await panel()).getAttribute("textContent");
  const waitForPanelText = async (pattern, what) => {
    try {
      await driver.wait(async () => pattern.test(await panelText()), 15_000, what);
    } catch (error) {
      throw new Error(`${error.message}; the panel shows: ${await panelText()}`);
    }
  };

  before(async () => {
    mkdirSync(path.join(photos, "trip"), { recursive: true });
    mkdirSync(path.join(scratch.path, "config"));
    copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, "canon.jpg"));
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), beach);
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(photos, "trip", "hill.jpg"));
    tamrel = await openTamrel({
      dataHome: path.join(scratch.path, "data"),
      env: { XDG_CONFIG_HOME: path.join(scratch.path, "config") },
    });
    driver = tamrel.driver;

    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    await waitForTiles(["canon.jpg", "beach.jpg", "hill.jpg"]);
    // Write events are recorded in the page so the test can look at what the native side sent.
    await inPage(
      driver,
      `() => window.tamrelBridge.subscribeWriteEvents((message) => (window.writeEvents ??= []).push(message)).then(() => null)`,
    );
  });
  afterEach(async (t) => {
    if (shots && t.passed === false) await shot(driver, `failed-${t.name}`);
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the folder tree and a smart collection filter the grid", async () => {
    await shot(driver, "1-library");
    await driver.findElement(By.css('button[aria-label="trip (2 photos)"]')).click();
    await waitForTiles(["beach.jpg", "hill.jpg"]);
    await driver.findElement(By.css('button[aria-label="photos (3 photos)"]')).click();
    await waitForTiles(["canon.jpg", "beach.jpg", "hill.jpg"]);

    await driver.findElement(By.css('nav[aria-label="Sidebar"] button[aria-label="Smart collections"]')).click();
    // Only the Canon photo carries a date taken; none has a description.
    const missingDate = await driver.wait(until.elementLocated(By.css('button[aria-label="Missing date (2 photos)"]')), 10_000);
    await driver.findElement(By.css('button[aria-label="Missing description (3 photos)"]'));
    await missingDate.click();
    await waitForTiles(["beach.jpg", "hill.jpg"]);
    // The collection's tiles show their thumbnails too.
    await driver.wait(
      async () =>
        (await inPage(driver, `() => [...document.querySelectorAll("[data-photo-id] img")].filter((image) => image.naturalWidth > 0).length`))
          .value === 2,
      10_000,
      "two thumbnails shown",
    );
    await shot(driver, "2-missing-date");

    await driver.findElement(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]')).click();
    await driver.findElement(By.css('button[aria-label="photos (3 photos)"]')).click();
    await waitForTiles(["canon.jpg", "beach.jpg", "hill.jpg"]);
  });

  test("one photo shows its own values, several show the merged view", async () => {
    await tile("canon.jpg").click();
    await waitForPanelText(/canon\.jpg/, "the panel names the photo");
    await (await tab("Date")).click();
    await driver.wait(async () => (await (await panel()).findElement(By.css('input[aria-label="Time"]')).getAttribute("value")) === "15:56:01", 15_000);
    await (await tab("Technical")).click();
    await waitForPanelText(/Canon EOS 40D/, "the camera model");
    await shot(driver, "3-one-photo");

    await driver.actions().keyDown(Key.CONTROL).click(await tile("beach.jpg")).keyUp(Key.CONTROL).perform();
    await waitForPanelText(/2 photos/, "the panel counts the selection");
    await (await tab("Date")).click();
    await waitForPanelText(/Mixed \(2 values\)/, "the date differs between the two");
    await (await tab("Description")).click();
    assert.equal(await (await titleInput()).getAttribute("placeholder"), "No title");
    await shot(driver, "4-two-photos");
  });

  test("a title, a keyword and a rating are written into the file and shown after the refresh", async () => {
    const before = readFileSync(beach);
    await tile("beach.jpg").click();
    await waitForPanelText(/beach\.jpg/, "the panel names the photo");
    await (await tab("Description")).click();
    await (await titleInput()).sendKeys("Low tide");
    const keyword = await (await panel()).findElement(By.css('input[aria-label="New keyword"]'));
    await keyword.sendKeys("sea", Key.ENTER);
    await (await panel()).findElement(By.css('button[aria-label="4 stars"]')).click();
    await shot(driver, "5-pending");
    await (await panelButton("Apply")).click();

    await waitForPanelText(/Written to the photo\./, "the write's outcome");
    const events = (await inPage(driver, `() => window.writeEvents ?? []`)).value;
    assert.deepEqual(events.map((event) => event.kind), ["progress", "done"]);
    assert.equal(events[0].progress.current, "trip/beach.jpg");
    assert.equal(events[1].report.written.length, 1);

    const tags = tagsOf(beach, ["XMP-dc:Title", "XMP-dc:Subject", "XMP-xmp:Rating"]);
    assert.equal(tags.Title, "Low tide");
    assert.deepEqual([tags.Subject].flat(), ["sea"]);
    assert.equal(tags.Rating, 4);
    assert.ok(readFileSync(`${beach}_original`).equals(before), "the backup is the file as it was");

    // The panel reads the photo again and shows what is now in the file, with nothing pending.
    await driver.wait(async () => (await (await titleInput()).getAttribute("value")) === "Low tide", 15_000);
    const keywords = await (await panel()).findElement(By.css('ul[aria-label="Keywords"]'));
    assert.equal(await keywords.getAttribute("textContent"), "sea");
    assert.equal(await (await panelButton("Apply")).isEnabled(), false);
    await shot(driver, "6-written");
  });

  test("the raw metadata dialog lists the file's tags", async () => {
    await (await tab("Technical")).click();
    await (await panelButton("Show raw metadata")).click();
    const dialog = await driver.wait(until.elementLocated(By.css('[role="dialog"]')), 15_000);
    await driver.wait(async () => /Low tide/.test(await dialog.getAttribute("textContent")), 10_000, "the written title among the tags");
    assert.match(await dialog.getAttribute("textContent"), /Title/);
    await shot(driver, "7-raw");
    await dialog.findElement(By.css('[data-slot="dialog-close"]')).click();
    await driver.wait(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, 5_000);
  });

  test("restoring the original puts the backup's bytes back", async () => {
    await (await panelButton("Restore original")).click();
    const confirm = await driver.wait(until.elementLocated(By.css('[role="alertdialog"]')), 10_000);
    await shot(driver, "8-restore-confirm");
    await confirm.findElement(By.xpath(`.//button[${xpathText("Restore")}]`)).click();
    await waitForPanelText(/Restored the original\./, "the restore's outcome");
    assert.ok(readFileSync(beach).equals(readFileSync(`${beach}_original`)), "the photo is its backup again");
    assert.ok(existsSync(`${beach}_original`));
    await (await tab("Description")).click();
    await driver.wait(async () => (await (await titleInput()).getAttribute("value")) === "", 15_000);
    await shot(driver, "9-restored");
  });

  test("a write to several photos is reported with the photo that went missing", async () => {
    const hill = path.join(photos, "trip", "hill.jpg");
    await tile("canon.jpg").click();
    await driver.actions().keyDown(Key.CONTROL).click(await tile("hill.jpg")).keyUp(Key.CONTROL).perform();
    await waitForPanelText(/2 photos/, "the panel counts the selection");
    await (await tab("Description")).click();
    await (await panel()).findElement(By.css('input[aria-label="New keyword"]')).sendKeys("trip", Key.ENTER);
    rmSync(hill);
    await (await panelButton("Apply")).click();

    const report = await driver.wait(until.elementLocated(By.css('section[aria-label="Write report"]')), 15_000);
    const text = await report.getAttribute("textContent");
    assert.match(text, /Write finished/);
    assert.match(text, /1 written, 1 failed/);
    const failed = await report.findElement(By.css('ul[aria-label="Failed photos"]')).getAttribute("textContent");
    assert.match(failed, /^trip\/hill\.jpgFile was moved or deleted\.Could not open the photo/);
    await shot(driver, "11-write-report");
    assert.deepEqual([tagsOf(path.join(photos, "canon.jpg"), ["XMP-dc:Subject"]).Subject].flat(), ["trip"]);
    await report.findElement(By.xpath(`.//button[${xpathText("Close")}]`)).click();
  });

  test("a date with its zone and coordinates are written from their editors", async () => {
    const canon = path.join(photos, "canon.jpg");
    await tile("canon.jpg").click();
    await waitForPanelText(/canon\.jpg/, "the panel names the photo");
    await (await tab("Date")).click();
    const time = await (await panel()).findElement(By.css('input[aria-label="Time"]'));
    await driver.wait(async () => (await time.getAttribute("value")) === "15:56:01", 15_000);
    await time.clear();
    await time.sendKeys("10:11:12");
    await (await panel()).findElement(By.css('select[aria-label="Zone offset"] option[value="+02:00"]')).click();
    await (await tab("Location")).click();
    await (await reveal(await (await panel()).findElement(By.css('input[aria-label="Latitude"]')))).sendKeys("-33.8568");
    await (await reveal(await (await panel()).findElement(By.css('input[aria-label="Longitude"]')))).sendKeys("151.2153");
    await (await panelButton("Apply")).click();
    await waitForPanelText(/Written to the photo\./, "the write's outcome");

    const tags = tagsOf(canon, ["EXIF:DateTimeOriginal", "EXIF:OffsetTimeOriginal", "GPSLatitude", "GPSLongitude"]);
    assert.equal(tags.DateTimeOriginal, "2008:05:30 10:11:12");
    assert.equal(tags.OffsetTimeOriginal, "+02:00");
    assert.equal(tags.GPSLatitude, -33.8568);
    assert.equal(tags.GPSLongitude, 151.2153);
    await (await tab("Date")).click();
    await driver.wait(async () => /UTC\+02:00/.test(await panelText()), 15_000, "the panel shows the new zone");
    await shot(driver, "12-date-written");
  });

  test("library info counts the backups the writes left", async () => {
    await driver.findElement(By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]')).click();
    const info = await driver.wait(until.elementLocated(By.css('[data-slot="popover-content"]')), 10_000);
    await driver.wait(async () => /Backups2 · /.test(await info.getAttribute("textContent")), 10_000, "two backups");
    assert.match(await info.getAttribute("textContent"), /Photos2 photos/);
    await shot(driver, "13-library-info");
    await info.findElement(By.css('button[aria-label="Close library info"]')).click();
  });
});
