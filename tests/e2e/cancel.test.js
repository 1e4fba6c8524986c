// A scan of a large folder is cancelled from the status bar, and its report says so.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, openTamrel, tempDir } from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const copies = 1500;

describe("cancelling a scan from the status bar", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  let tamrel;
  let driver;

  before(async () => {
    mkdirSync(photos, { recursive: true });
    mkdirSync(path.join(scratch.path, "config"));
    // Many copies of one small photo keep the scan busy long enough to cancel it.
    for (let i = 0; i < copies; i++) {
      copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, `IMG_${String(i).padStart(4, "0")}.jpg`));
    }
    tamrel = await openTamrel({
      dataHome: path.join(scratch.path, "data"),
      env: { XDG_CONFIG_HOME: path.join(scratch.path, "config") },
    });
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the running scan stops and reports that it was cancelled", async () => {
    const start = await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
    const open = await start.findElement(By.xpath('.//button[normalize-space(.)="Open folder"]'));
    await driver.wait(until.elementIsEnabled(open), 10_000);
    await inPage(
      driver,
      `(folder) => window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }))`,
      photos,
    );
    await open.click();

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
