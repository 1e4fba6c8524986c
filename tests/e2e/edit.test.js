// The editing road through the real window: the folder tree and a smart collection filter the grid,
// one photo and then several show their metadata in the panel, a title, a keyword and a rating are
// written into the file (with its backup), the raw metadata dialog lists the file's tags, and the
// original is restored from the panel.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import {
  clickOn,
  inPage,
  keepScreenshot,
  openFromStart,
  openTamrel,
  propertyOf,
  repo,
  tempDir,
  textOf,
  typeInto,
  waitForText,
  waitUntil,
} from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const exiftool = path.join(repo, "build/share/tamrel/exiftool/exiftool");

// Reads tags of a file with the pinned ExifTool, independently of the program (numbers unformatted).
function tagsOf(file, tags) {
  const out = execFileSync("/usr/bin/perl", [exiftool, "-json", "-n", ...tags.map((tag) => `-${tag}`), file]);
  return JSON.parse(out.toString("utf8"))[0];
}

const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;

describe("browsing, editing and restoring a photo through the window", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const beach = path.join(photos, "trip", "beach.jpg");
  let tamrel;
  let driver;

  // The tiles' names, read in one script run.
  const tiles = () =>
    driver.executeScript(`return [...document.querySelectorAll("[data-photo-id]")].map((tile) => tile.getAttribute("aria-label"))`);
  const waitForTiles = (names) =>
    driver.wait(async () => JSON.stringify((await tiles()).sort()) === JSON.stringify([...names].sort()), 10_000, `tiles ${names}`);
  const tile = (name) => By.css(`[data-photo-id][aria-label=${JSON.stringify(name)}]`);
  const panel = By.css('aside[aria-label="Metadata"]');
  const inPanel = (xpath) => By.xpath(`//aside[@aria-label="Metadata"]${xpath}`);
  const panelButton = (text) => inPanel(`//button[${xpathText(text)}]`);
  const tab = (name) => inPanel(`//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(name)})]`);
  const titleInput = By.css('aside[aria-label="Metadata"] input[aria-label="Title"]');
  const timeInput = By.css('aside[aria-label="Metadata"] input[aria-label="Time"]');
  const keywordInput = By.css('aside[aria-label="Metadata"] input[aria-label="New keyword"]');
  // WebKitWebDriver does not scroll inside the panel's own scrolling box before a click.
  const clickInPanel = (locator) => clickOn(driver, locator, { reveal: true });
  // A click with Control held, on the tile found again on every try.
  const controlClick = (locator) =>
    waitUntil(
      driver,
      async () => {
        await driver.actions().keyDown(Key.CONTROL).click(await driver.findElement(locator)).keyUp(Key.CONTROL).perform();
        return true;
      },
      10_000,
      `control-click ${locator}`,
    );
  const waitForPanelText = (pattern, what) => waitForText(driver, panel, pattern, 15_000, what);
  const waitForValue = (locator, value) =>
    waitUntil(driver, async () => (await propertyOf(driver, locator, "value")) === value, 15_000, `${locator} reads ${value}`);
  // What the page's policy refused since the test began, as "directive blocked-URI".
  const refusals = async () => (await inPage(driver, `() => window.policyRefusals`)).value;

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
    await inPage(
      driver,
      `() => {
         window.policyRefusals = [];
         document.addEventListener("securitypolicyviolation", (event) =>
           window.policyRefusals.push(\`\${event.effectiveDirective} \${event.blockedURI}\`));
       }`,
    );
    // Write events are recorded in the page so the test can look at what the native side sent.
    await inPage(
      driver,
      `() => window.tamrelBridge.subscribeWriteEvents((message) => (window.writeEvents ??= []).push(message)).then(() => null)`,
    );
  });
  afterEach(async (t) => {
    if (t.passed === false) await keepScreenshot(driver, `failed-${t.name}`);
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the folder tree and a smart collection filter the grid", async () => {
    await keepScreenshot(driver, "1-library");
    await clickOn(driver, By.css('button[aria-label="trip (2 photos)"]'));
    await waitForTiles(["beach.jpg", "hill.jpg"]);
    await clickOn(driver, By.css('button[aria-label="photos (3 photos)"]'));
    await waitForTiles(["canon.jpg", "beach.jpg", "hill.jpg"]);

    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Smart collections"]'));
    // Only the Canon photo carries a date taken; none has a description.
    await clickOn(driver, By.css('button[aria-label="Missing date (2 photos)"]'));
    await driver.wait(until.elementLocated(By.css('button[aria-label="Missing description (3 photos)"]')), 10_000);
    await waitForTiles(["beach.jpg", "hill.jpg"]);
    // The collection's tiles show their thumbnails too.
    await driver.wait(
      async () =>
        (await inPage(driver, `() => [...document.querySelectorAll("[data-photo-id] img")].filter((image) => image.naturalWidth > 0).length`))
          .value === 2,
      10_000,
      "two thumbnails shown",
    );
    await keepScreenshot(driver, "2-missing-date");

    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
    await clickOn(driver, By.css('button[aria-label="photos (3 photos)"]'));
    await waitForTiles(["canon.jpg", "beach.jpg", "hill.jpg"]);
  });

  test("one photo shows its own values, several show the merged view", async () => {
    await clickOn(driver, tile("canon.jpg"));
    await waitForPanelText(/canon\.jpg/, "the panel names the photo");
    await clickInPanel(tab("Date"));
    await waitForValue(timeInput, "15:56:01");
    await clickInPanel(tab("Technical"));
    await waitForPanelText(/Canon EOS 40D/, "the camera model");
    await keepScreenshot(driver, "3-one-photo");

    await controlClick(tile("beach.jpg"));
    await waitForPanelText(/2 photos/, "the panel counts the selection");
    await clickInPanel(tab("Date"));
    await waitForPanelText(/Mixed \(2 values\)/, "the date differs between the two");
    await clickInPanel(tab("Description"));
    await waitUntil(driver, async () => (await propertyOf(driver, titleInput, "placeholder")) === "No title", 10_000, "title placeholder");
    await keepScreenshot(driver, "4-two-photos");
  });

  test("a title, a keyword and a rating are written into the file and shown after the refresh", async () => {
    const before = readFileSync(beach);
    await clickOn(driver, tile("beach.jpg"));
    await waitForPanelText(/beach\.jpg/, "the panel names the photo");
    await clickInPanel(tab("Description"));
    await typeInto(driver, titleInput, "Low tide");
    await typeInto(driver, keywordInput, "sea", Key.ENTER);
    await clickInPanel(By.css('aside[aria-label="Metadata"] button[aria-label="4 stars"]'));
    await keepScreenshot(driver, "5-pending");
    await clickInPanel(panelButton("Apply"));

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
    await waitForValue(titleInput, "Low tide");
    assert.equal(await textOf(driver, By.css('aside[aria-label="Metadata"] ul[aria-label="Keywords"]')), "sea");
    assert.equal(await propertyOf(driver, panelButton("Apply"), "disabled"), true);
    await keepScreenshot(driver, "6-written");
  });

  test("the raw metadata dialog lists the file's tags", async () => {
    await clickInPanel(tab("Technical"));
    await clickInPanel(panelButton("Show raw metadata"));
    const text = await waitForText(driver, By.css('[role="dialog"]'), /Low tide/, 15_000, "the written title among the tags");
    assert.match(text, /Title/);
    await keepScreenshot(driver, "7-raw");
    await clickOn(driver, By.css('[role="dialog"] [data-slot="dialog-close"]'));
    await driver.wait(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, 5_000);
    // The dialog locks the page's scrolling without a style element of its own, which the policy
    // would refuse.
    assert.deepEqual(await refusals(), []);
  });

  test("restoring the original puts the backup's bytes back", async () => {
    await clickInPanel(panelButton("Restore original"));
    await driver.wait(until.elementLocated(By.css('[role="alertdialog"]')), 10_000);
    await keepScreenshot(driver, "8-restore-confirm");
    await clickOn(driver, By.xpath(`//*[@role="alertdialog"]//button[${xpathText("Restore")}]`));
    await waitForPanelText(/Restored the original\./, "the restore's outcome");
    assert.deepEqual(await refusals(), []);
    assert.ok(readFileSync(beach).equals(readFileSync(`${beach}_original`)), "the photo is its backup again");
    assert.ok(existsSync(`${beach}_original`));
    await clickInPanel(tab("Description"));
    await waitForValue(titleInput, "");
    await keepScreenshot(driver, "9-restored");
  });

  test("a write to several photos is reported with the photo that went missing", async () => {
    const hill = path.join(photos, "trip", "hill.jpg");
    await clickOn(driver, tile("canon.jpg"));
    await controlClick(tile("hill.jpg"));
    await waitForPanelText(/2 photos/, "the panel counts the selection");
    await clickInPanel(tab("Description"));
    await typeInto(driver, keywordInput, "trip", Key.ENTER);
    rmSync(hill);
    await clickInPanel(panelButton("Apply"));

    const text = await waitForText(driver, By.css('section[aria-label="Write report"]'), /Write finished/, 15_000, "the write's report");
    assert.match(text, /1 written, 1 failed/);
    const failed = await textOf(driver, By.css('section[aria-label="Write report"] ul[aria-label="Failed photos"]'));
    assert.match(failed, /^trip\/hill\.jpgFile was moved or deleted\.Could not open the photo/);
    await keepScreenshot(driver, "11-write-report");
    assert.deepEqual([tagsOf(path.join(photos, "canon.jpg"), ["XMP-dc:Subject"]).Subject].flat(), ["trip"]);
    await clickOn(driver, By.xpath(`//section[@aria-label="Write report"]//button[${xpathText("Close")}]`));
  });

  test("a date with its zone and coordinates are written from their editors", async () => {
    const canon = path.join(photos, "canon.jpg");
    await clickOn(driver, tile("canon.jpg"));
    await waitForPanelText(/canon\.jpg/, "the panel names the photo");
    await clickInPanel(tab("Date"));
    await waitForValue(timeInput, "15:56:01");
    await waitUntil(
      driver,
      async () => {
        await (await driver.findElement(timeInput)).clear();
        return true;
      },
      10_000,
      "clear the time",
    );
    await typeInto(driver, timeInput, "10:11:12");
    await waitForValue(timeInput, "10:11:12");
    await clickOn(driver, By.css('aside[aria-label="Metadata"] select[aria-label="Zone offset"] option[value="+02:00"]'));
    await clickInPanel(tab("Location"));
    await typeInto(driver, By.css('aside[aria-label="Metadata"] input[aria-label="Latitude"]'), "-33.8568");
    await typeInto(driver, By.css('aside[aria-label="Metadata"] input[aria-label="Longitude"]'), "151.2153");
    await clickInPanel(panelButton("Apply"));
    await waitForPanelText(/Written to the photo\./, "the write's outcome");

    const tags = tagsOf(canon, ["EXIF:DateTimeOriginal", "EXIF:OffsetTimeOriginal", "GPSLatitude", "GPSLongitude"]);
    assert.equal(tags.DateTimeOriginal, "2008:05:30 10:11:12");
    assert.equal(tags.OffsetTimeOriginal, "+02:00");
    assert.equal(tags.GPSLatitude, -33.8568);
    assert.equal(tags.GPSLongitude, 151.2153);
    await clickInPanel(tab("Date"));
    await waitForPanelText(/UTC\+02:00/, "the panel shows the new zone");
    await keepScreenshot(driver, "12-date-written");
  });

  test("library info counts the backups the writes left", async () => {
    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]'));
    const info = await waitForText(driver, By.css('[data-slot="popover-content"]'), /Backups2 · /, 10_000, "two backups");
    assert.match(info, /Photos2 photos/);
    await keepScreenshot(driver, "13-library-info");
    await clickOn(driver, By.css('[data-slot="popover-content"] button[aria-label="Close library info"]'));
  });
});
