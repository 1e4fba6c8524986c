// The whole road through the real interface: a folder picked on the start screen is opened and
// scanned, and its photos appear in the grid with thumbnails the window can show.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import { clickOn, countOf, inPage, openFromStart, openTamrel, tempDir, textOf, waitForText, waitUntil } from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");

describe("opening and scanning a folder from the start screen", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const dataHome = path.join(scratch.path, "data");
  const env = { XDG_CONFIG_HOME: path.join(scratch.path, "config") };
  let tamrel;
  let driver;

  before(async () => {
    mkdirSync(path.join(photos, "trip"), { recursive: true });
    mkdirSync(path.join(scratch.path, "config"));
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "trip", "beach.jpg"));
    copyFileSync(path.join(fixtures, "IMG_5195.HEIC"), path.join(photos, "phone.heic"));
    writeFileSync(path.join(photos, "broken.jpg"), "not a photo");
    tamrel = await openTamrel({ dataHome, env });
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the grid shows every photo, with thumbnails, and the scan's report", async () => {
    await openFromStart(driver, photos);

    await driver.wait(until.elementLocated(By.css('[data-screen="library"]')), 15_000);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    await driver.wait(async () => (await countOf(driver, By.css("[data-photo-id] img"))) === 2, 15_000);

    assert.equal(await countOf(driver, By.css("[data-photo-id]")), 3);
    const shown = await inPage(
      driver,
      `() => Promise.all([...document.querySelectorAll("[data-photo-id] img")].map((image) =>
         image.complete ? image.naturalWidth : new Promise((resolve) => {
           image.onload = () => resolve(image.naturalWidth);
           image.onerror = () => resolve(0);
         })))`,
    );
    assert.ok(shown.value.every((width) => width > 0), JSON.stringify(shown));

    const report = await textOf(driver, By.css('[data-scan="done"]'));
    assert.match(report, /3/, report);
  });

  test("the scan's problems list the file that could not be read", async () => {
    await clickOn(driver, By.xpath('//*[@data-scan="done"]//button[starts-with(normalize-space(.), "1 file could not be read")]'));
    await waitForText(driver, By.css("body"), /broken\.jpg/, 10_000, "the problems list the photo");
  });

  test("after a restart the library is reopened from the start screen's recent list", async () => {
    await tamrel.quit();
    tamrel = await openTamrel({ dataHome, env });
    driver = tamrel.driver;
    await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
    const recent = By.css(`button[aria-label=${JSON.stringify(`Open ${photos}`)}]`);
    await driver.wait(until.elementLocated(recent), 10_000);
    assert.equal(await countOf(driver, By.css('[data-screen="start"] [aria-label="Recent libraries"]')), 1);
    await clickOn(driver, recent);
    await driver.wait(until.elementLocated(By.css('[data-screen="library"]')), 15_000);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    await driver.wait(async () => (await countOf(driver, By.css("[data-photo-id]"))) === 3, 15_000);
  });
});

describe("going from the loupe back to the grid", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const count = 60;
  const last = `IMG_${count - 1}.jpg`;
  let tamrel;
  let driver;

  before(async () => {
    mkdirSync(photos, { recursive: true });
    mkdirSync(path.join(scratch.path, "config"));
    for (let i = 0; i < count; i++) {
      copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, `IMG_${String(i).padStart(2, "0")}.jpg`));
    }
    tamrel = await openTamrel({ dataHome: path.join(scratch.path, "data"), env: { XDG_CONFIG_HOME: path.join(scratch.path, "config") } });
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  // Whether the tile lies wholly inside the grid's visible box (false while it is not rendered).
  const tileInView = (name) =>
    driver.executeScript(
      `const grid = document.querySelector('[role="listbox"][aria-label="Photos"]');
       const tile = grid && grid.querySelector('[data-photo-id][aria-label=' + JSON.stringify(arguments[0]) + ']');
       if (!tile) return false;
       const box = grid.getBoundingClientRect(), rect = tile.getBoundingClientRect();
       return rect.top >= box.top && rect.bottom <= box.bottom;`,
      name,
    );

  test("shows the photo the loupe showed, even far down the list", async () => {
    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
    const grid = By.css('[role="listbox"][aria-label="Photos"]');
    await waitUntil(
      driver,
      async () => {
        await driver.executeScript(`const grid = document.querySelector(arguments[0]); grid.scrollTop = grid.scrollHeight;`, grid.value);
        return tileInView(last);
      },
      15_000,
      "the last tile scrolled into view",
    );
    await clickOn(driver, By.css(`[data-photo-id][aria-label="${last}"]`));
    await waitUntil(driver, async () => (await driver.findElement(grid).sendKeys(Key.ENTER), true), 10_000, "Enter in the grid");
    await waitForText(driver, By.css('[data-view="loupe"]'), new RegExp(`${count} of ${count}`), 10_000, "the loupe shows the last photo");
    await waitUntil(driver, async () => (await driver.findElement(By.css('[data-view="loupe"]')).sendKeys(Key.ESCAPE), true), 10_000, "Escape in the loupe");
    await driver.wait(until.elementLocated(grid), 10_000);
    await waitUntil(driver, () => tileInView(last), 10_000, `${last} in view in the grid`);
  });
});
