// Libraries through the page's bridge: a folder picked in the dialog (answered by the test in
// automation mode) is opened and listed, reopened after a restart without the dialog, and another
// library is removed.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { inPage, openTamrel, tempDir } from "./harness.js";

// Calls a command through the page's bridge and answers its result ({ok, value} or {ok, error}).
async function call(driver, command, args) {
  const outcome = await inPage(driver, `(command, args) => window.tamrelBridge.callCommand(command, args)`, command, args);
  assert.ok(!outcome.error, `${command} did not settle: ${JSON.stringify(outcome.error)}`);
  return outcome.value;
}

async function answer(driver, command, args) {
  const result = await call(driver, command, args);
  assert.ok(result.ok, `${command} failed: ${JSON.stringify(result.error)}`);
  return result.value;
}

// Lets the next folder picker answer `folder`, then opens the picker as the page does.
async function pick(driver, folder) {
  const picked = await inPage(
    driver,
    `async (folder) => {
       await window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }));
       return window.tamrelBridge.pickFolder({ title: "Open folder", directory: true, multiple: false });
     }`,
    folder,
  );
  assert.deepEqual(picked, { value: folder });
}

test("libraries are opened from the picker, listed, reopened after a restart and removed", async () => {
  const scratch = tempDir();
  const dataHome = path.join(scratch.path, "data");
  const holidays = path.join(scratch.path, "photos", "holidays");
  const family = path.join(scratch.path, "photos", "family");
  const unpicked = path.join(scratch.path, "photos", "holidays-2");
  for (const folder of [path.join(holidays, "2024", "May"), family, unpicked]) mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(holidays, "2024", "May", "IMG_1.jpg"), "not scanned yet");
  let tamrel;
  try {
    tamrel = await openTamrel({ dataHome });
    let driver = tamrel.driver;

    // A folder that the dialog never admitted is refused, a sibling sharing its prefix included.
    await pick(driver, holidays);
    const refused = await call(driver, "open_library", { root: unpicked });
    assert.deepEqual(refused, {
      ok: false,
      error: { kind: "invalidInput", message: `Tamrel only opens a folder picked in the dialog, not "${unpicked}"`, path: null },
    });

    const opened = await answer(driver, "open_library", { root: holidays });
    assert.deepEqual(opened, { id: opened.id, root: holidays, photoCount: 0, lastScanAt: null });
    await pick(driver, family);
    const other = await answer(driver, "open_library", { root: family });
    assert.notEqual(other.id, opened.id);

    const listed = await answer(driver, "list_libraries", {});
    assert.deepEqual(listed.map((library) => library.root), [family, holidays]);
    assert.deepEqual(await answer(driver, "list_folders", { libraryId: other.id }), {
      path: "",
      name: "family",
      photoCount: 0,
      children: [],
    });
    assert.deepEqual(await answer(driver, "list_photos", { libraryId: other.id, filter: { kind: "folder", path: "" } }), []);
    const notOpen = await call(driver, "list_photos", { libraryId: opened.id, filter: { kind: "folder", path: "" } });
    assert.equal(notOpen.error.message, `Library ${opened.id} is not the open library`);

    // After a restart the allow-list is empty again: reopening admits the root by itself.
    await tamrel.quit();
    tamrel = await openTamrel({ dataHome });
    driver = tamrel.driver;
    assert.deepEqual(
      (await answer(driver, "list_libraries", {})).map((library) => library.id),
      [other.id, opened.id],
    );
    const reopened = await answer(driver, "reopen_library", { libraryId: opened.id });
    assert.deepEqual(reopened, opened);
    const info = await answer(driver, "library_info", { libraryId: opened.id });
    assert.deepEqual(info, { ...opened, backupCount: 0, backupBytes: 0, missingCount: 0, scanErrorCount: 0 });
    assert.deepEqual(await answer(driver, "smart_collection_counts", { libraryId: opened.id }), {
      missingDate: 0,
      missingLocation: 0,
      missingCreator: 0,
      missingCopyright: 0,
      missingDescription: 0,
    });

    // The open library cannot be removed; the other one can, and is gone from the list.
    const stillOpen = await call(driver, "remove_library", { libraryId: opened.id });
    assert.equal(stillOpen.error.message, `Library ${opened.id} is open and cannot be removed`);
    assert.deepEqual(await call(driver, "remove_library", { libraryId: other.id }), { ok: true, value: null });
    assert.deepEqual(
      (await answer(driver, "list_libraries", {})).map((library) => library.root),
      [holidays],
    );
  } finally {
    await tamrel?.quit();
    scratch.remove();
  }
});
