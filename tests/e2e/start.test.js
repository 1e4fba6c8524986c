import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, openTamrelIn, tempDir } from "./harness.js";

describe("the start screen of a first run", () => {
  const scratch = tempDir();
  let tamrel;
  let driver;

  before(async () => {
    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("shows the checked tools, no recent library and an enabled Open folder button", async () => {
    const start = await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
    assert.equal(await start.findElement(By.css("h1")).getText(), "Tamrel");
    assert.equal(await driver.findElement(By.css('[data-field="exiftoolVersion"]')).getText(), "ExifTool 13.59");

    const open = await start.findElement(By.xpath('.//button[normalize-space(.)="Open folder"]'));
    // The button is enabled once both job subscriptions stand.
    await driver.wait(until.elementIsEnabled(open), 10_000);

    assert.equal((await driver.findElements(By.css('[aria-label="Recent libraries"]'))).length, 0);
    const libraries = await inPage(driver, `() => window.tamrelBridge.listLibraries()`);
    assert.deepEqual(libraries.value, { ok: true, value: [] });
    assert.equal((await driver.findElements(By.css('[role="alert"]'))).length, 0);

    const mark = await start.findElement(By.css('[data-mark="whole"]'));
    assert.equal((await mark.getRect()).height, 56);
  });

  test("follows the system's light scheme when no theme was chosen", async () => {
    const theme = await driver.executeScript("return document.documentElement.dataset.theme");
    assert.equal(theme, "light");
    const stored = await driver.executeScript("return localStorage.getItem('tamrel.theme')");
    assert.equal(stored, null);
  });
});
