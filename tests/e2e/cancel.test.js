// Long jobs are cancelled from the window: a scan of a large folder from the status bar, a write to
// many photos from the panel; each report says so.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import { openFromStart, openTamrelIn, tempDir } from "./harness.js";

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

    const running = await driver.wait(until.elementLocated(By.css('[data-scan="running"]')), 30_000);
    const cancel = await running.findElement(By.xpath('.//button[normalize-space(.)="Cancel"]'));
    await cancel.click();

    const done = await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    const report = await done.getText();
    assert.match(report, /^Scan cancelled\./, report);
    if (process.env.TAMREL_E2E_SHOTS) {
      const { writeFileSync } = await import("node:fs");
      mkdirSync(process.env.TAMREL_E2E_SHOTS, { recursive: true });
      writeFileSync(path.join(process.env.TAMREL_E2E_SHOTS, "10-cancelled.png"), await driver.takeScreenshot(), "base64");
    }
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
    const first = await driver.wait(until.elementLocated(By.css('[data-photo-id]')), 10_000);
    await first.click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    const panel = await driver.findElement(By.css('aside[aria-label="Metadata"]'));
    await driver.wait(async () => (await panel.getAttribute("textContent")).includes(`${count} photos`), 15_000);
    await panel.findElement(By.xpath('.//*[@role="tab" and starts-with(normalize-space(.), "Description")]')).click();
    await panel.findElement(By.css('button[aria-label="3 stars"]')).click();
    await panel.findElement(By.xpath('.//button[normalize-space(.)="Apply"]')).click();

    const progress = await driver.wait(until.elementLocated(By.css('section[aria-label="Write"]')), 15_000);
    await driver.wait(async () => /Writing \d+ of 60/.test(await progress.getAttribute("textContent")), 15_000);
    await progress.findElement(By.xpath('.//button[normalize-space(.)="Cancel"]')).click();

    const report = await driver.wait(until.elementLocated(By.css('section[aria-label="Write report"]')), 30_000);
    const text = await report.getAttribute("textContent");
    assert.match(text, /^Write cancelled/, text);
    const written = Number(/(\d+) written/.exec(text)[1]);
    assert.ok(written >= 1 && written < count, text);
    assert.match(text, new RegExp(`${count - written} not written`), text);
    const backups = names.filter((name) => existsSync(path.join(photos, `${name}_original`))).length;
    assert.equal(backups, written);
  });
});
