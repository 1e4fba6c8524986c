// Long jobs are cancelled from the window: a scan of a large folder from the status bar, a write to
// many photos from the panel; each report says so.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import { clickOn, keepScreenshot, openFromStart, openTamrelIn, tempDir, textOf, waitForText, waitUntil } from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const copies = 1500;

describe("cancelling a scan from the status bar", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  let tamrel;
  let driver;

  before(async () => {
    mkdirSync(photos, { recursive: true });
    // Many copies of one small photo keep the scan busy long enough to cancel it.
    for (let i = 0; i < copies; i++) {
      copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, `IMG_${String(i).padStart(4, "0")}.jpg`));
    }
    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the running scan stops and reports that it was cancelled", async () => {
    await openFromStart(driver, photos);

    await clickOn(driver, By.xpath('//*[@data-scan="running"]//button[normalize-space(.)="Cancel"]'), { timeoutMs: 30_000 });

    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    const report = await textOf(driver, By.css('[data-scan="done"]'));
    assert.match(report, /^Scan cancelled\./, report);
    await keepScreenshot(driver, "10-cancelled");
  });
});

describe("cancelling a write from the panel", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const count = 60;
  const names = Array.from({ length: count }, (_, i) => `IMG_${String(i).padStart(2, "0")}.jpg`);
  let tamrel;
  let driver;

  before(async () => {
    mkdirSync(photos, { recursive: true });
    for (const name of names) copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, name));
    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the write stops before its next photo and reports the photos it did not write", async () => {
    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    await clickOn(driver, By.css("[data-photo-id]"));
    // Ctrl+A goes to the focused grid; repeated until the panel counts every photo.
    await waitUntil(
      driver,
      async () => {
        await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
        return ((await textOf(driver, By.css('aside[aria-label="Metadata"]'))) ?? "").includes(`${count} photos`);
      },
      15_000,
      "every photo selected",
    );
    await clickOn(driver, By.xpath('//aside[@aria-label="Metadata"]//*[@role="tab" and starts-with(normalize-space(.), "Description")]'));
    await clickOn(driver, By.css('aside[aria-label="Metadata"] button[aria-label="3 stars"]'), { reveal: true });
    await clickOn(driver, By.xpath('//aside[@aria-label="Metadata"]//button[normalize-space(.)="Apply"]'), { reveal: true });

    await waitForText(driver, By.css('section[aria-label="Write"]'), /Writing \d+ of 60/, 15_000, "the write under way");
    await clickOn(driver, By.xpath('//section[@aria-label="Write"]//button[normalize-space(.)="Cancel"]'));

    const text = await waitForText(driver, By.css('section[aria-label="Write report"]'), /^Write cancelled/, 30_000, "the write's report");
    const written = Number(/(\d+) written/.exec(text)[1]);
    assert.ok(written >= 1 && written < count, text);
    assert.match(text, new RegExp(`${count - written} not written`), text);
    const backups = names.filter((name) => existsSync(path.join(photos, `${name}_original`))).length;
    assert.equal(backups, written);
  });
});
