import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, openTamrelIn, propertyOf, tempDir, textOf, waitUntil } from "./harness.js";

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
    await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
    assert.equal(await textOf(driver, By.css('[data-screen="start"] h1')), "Tamrel");
    assert.equal(await textOf(driver, By.css('[data-field="exiftoolVersion"]')), "ExifTool 13.59");

    // The button is enabled once both job subscriptions stand.
    const open = By.xpath('//*[@data-screen="start"]//button[normalize-space(.)="Open folder"]');
    await waitUntil(driver, async () => (await propertyOf(driver, open, "disabled")) === false, 10_000, "Open folder enabled");

    assert.equal((await driver.findElements(By.css('[aria-label="Recent libraries"]'))).length, 0);
    const libraries = await inPage(driver, `() => window.tamrelBridge.listLibraries()`);
    assert.deepEqual(libraries.value, { ok: true, value: [] });
    assert.equal((await driver.findElements(By.css('[role="alert"]'))).length, 0);

    const height = await driver.executeScript(
      `return document.querySelector('[data-screen="start"] [data-mark="whole"]').getBoundingClientRect().height`,
    );
    assert.equal(height, 56);
  });

  test("follows the system's light scheme when no theme was chosen", async () => {
    const theme = await driver.executeScript("return document.documentElement.dataset.theme");
    assert.equal(theme, "light");
    const stored = await driver.executeScript("return localStorage.getItem('tamrel.theme')");
    assert.equal(stored, null);
  });
});
