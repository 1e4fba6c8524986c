// The window's page runs in WebKit's web process, which can end on its own: a crash, or the
// out-of-memory killer. Tamrel loads the interface again, says why on standard error, and the run
// goes on: a scan and a write under way end as usual and the page loaded anew shows their ends. A
// page that keeps ending is not loaded again and again; the window says so and closes cleanly.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, launchTamrel, openFromStart, repo, tempDir, textOf, waitForText } from "./harness.js";

async function waitFor(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const endLine = /^tamrel: the window's web process ended \(it crashed\); the interface is loaded again$/gm;
const givingUpLine =
  /^tamrel: the window's web process ended \(it crashed\), 3 times within a minute; the interface is not loaded again$/m;
const countOf = (text, pattern) => (text.match(pattern) ?? []).length;

// Kills the page's web process as the out-of-memory killer does, and waits until Tamrel has said so
// (its `ends`-th such line).
async function killPage(run, ends, pattern = endLine) {
  const victims = run.webProcesses();
  assert.ok(victims.length > 0, "the page's web process");
  for (const victim of victims) process.kill(victim, "SIGKILL");
  await waitFor(() => countOf(run.stderr(), pattern) >= ends, 15_000, `Tamrel to report the page's end ${ends}`);
}

async function answer(driver, command, args) {
  const outcome = await inPage(driver, `(command, args) => window.tamrelBridge.callCommand(command, args)`, command, args);
  assert.ok(!outcome.error, `${command} did not settle: ${JSON.stringify(outcome.error)}`);
  assert.ok(outcome.value.ok, `${command} failed: ${JSON.stringify(outcome.value.error)}`);
  return outcome.value.value;
}

// A call of the page's that the shell answers only once the page's process has ended.
const holdACall = (driver) =>
  driver.executeScript(
    `window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ holdUntilPageEnds: true }));
     return true;`,
  );

test("a page whose web process ends is loaded again and shows the scan and the write that went on", async () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  mkdirSync(path.join(photos, "many"), { recursive: true });
  // Enough photos that the scan is still reading them when the page ends.
  for (let i = 0; i < 400; i++) {
    copyFileSync(path.join(repo, "tests/fixtures/landscape_1.jpg"), path.join(photos, "many", `p${i}.jpg`));
  }
  // Large enough that ExifTool takes a while to write its new copy.
  const big = path.join(photos, "big.tif");
  assert.equal(spawnSync("vips", ["black", big, "8000", "8000", "--bands", "3"]).status, 0);
  const run = await launchTamrel(scratch);
  try {
    let driver = await run.session();
    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-scan="running"], [data-scan="finding"]')), 30_000);
    await holdACall(driver);
    await killPage(run, 1);

    // The page comes back with the library it had open, and the scan's end reaches it.
    driver = await run.session();
    await driver.wait(until.elementLocated(By.css('[data-screen="library"]')), 15_000);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 120_000);
    const library = (await answer(driver, "list_libraries", {})).find((entry) => entry.root === photos);
    assert.equal(library.photoCount, 401, "every photo was scanned");
    const listed = await answer(driver, "list_photos", { libraryId: library.id, filter: { kind: "folder", path: "" } });
    const bigId = listed.find((photo) => photo.path === "big.tif").id;

    // A write under way when the page ends: its end is shown by the page loaded anew.
    await answer(driver, "write_metadata", { photoIds: [bigId], edit: { title: { state: "set", value: "Kept" } } });
    await waitFor(() => existsSync(`${big}_exiftool_tmp`), 30_000, "ExifTool's temporary file");
    await killPage(run, 2);
    driver = await run.session();
    await waitForText(driver, By.css("main, [data-screen='library']"), /Written to the photo\./, 60_000, "the write's outcome");
    // The page works: a new call is answered, and an event from a worker thread reaches it.
    assert.equal((await answer(driver, "list_libraries", {})).length, 1);
    const heard = await inPage(
      driver,
      `() => new Promise((resolve) => {
         window.__TAMREL__.listen("test:ping", (event) => resolve(event.payload));
         window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ emit: { event: "test:ping", payload: 5 } }));
       })`,
    );
    assert.deepEqual(heard, { value: 5 });
    assert.equal(countOf(run.stderr(), givingUpLine), 0);
  } finally {
    await run.stop();
    scratch.remove();
  }
});

test("a page that keeps ending is not loaded again; the window says so and closes cleanly", async () => {
  const scratch = tempDir();
  const run = await launchTamrel(scratch);
  try {
    await run.session();
    await killPage(run, 1);
    await run.session();
    await killPage(run, 2);
    const driver = await run.session();
    await holdACall(driver);
    await killPage(run, 1, givingUpLine);

    // The window's title says so (the message itself is drawn by the toolkit, not by a page).
    const titled = () => spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout.includes('"Tamrel: the window stopped working"');
    await waitFor(titled, 15_000, "the window's title to say that it stopped working");
    assert.equal(countOf(run.stderr(), endLine), 2, run.stderr());

    // Closing the window ends the run without a crash.
    await (await run.session({ page: false })).close().catch(() => undefined);
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.stderr());
  } finally {
    await run.stop();
    scratch.remove();
  }
});
