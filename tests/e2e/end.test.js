// Tamrel ended while ExifTool writes the first, large photo of a write of three: an ordinary end
// (SIGTERM, to the program or to its whole session as a logout sends it, SIGHUP however often, the
// window closed, the display gone) lets that photo finish, begins neither of the others and leaves
// nothing behind; after kill -9 the killed run's ExifTool finishes the photo by itself, and the next
// start removes the record. In all cases the photos can be written again at once.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { constants } from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, openFromStart, openTamrelIn, repo, tempDir } from "./harness.js";

const exiftool = path.join(repo, "build/share/tamrel/exiftool/exiftool");

async function answer(driver, command, args) {
  const outcome = await inPage(driver, `(command, args) => window.tamrelBridge.callCommand(command, args)`, command, args);
  assert.ok(!outcome.error, `${command} did not settle: ${JSON.stringify(outcome.error)}`);
  assert.ok(outcome.value.ok, `${command} failed: ${JSON.stringify(outcome.value.error)}`);
  return outcome.value.value;
}

// The Tamrel process that runs with this data folder (the driver starts it).
function programOf(dataHome) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0");
      if (!command.includes("--automation") || path.basename(command[0]) !== "tamrel") continue;
      const environment = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      if (environment.includes(`XDG_DATA_HOME=${dataHome}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}

// The fields of a process's stat line after its name: state, parent, group, session, ...
const statOf = (pid) => readFileSync(`/proc/${pid}/stat`, "latin1").replace(/^.*\) /, "").split(" ");
const sessionOf = (pid) => Number(statOf(pid)[3]);

// The processes of a session, with their groups.
function processesOf(session) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = statOf(entry);
      if (Number(fields[3]) === session) found.push({ pid: Number(entry), group: Number(fields[2]) });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Whether the process has a handler of its own for the signal.
function catches(pid, signal) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, "latin1").match(/^SigCgt:\s*([0-9a-f]+)$/m);
    return ((BigInt(`0x${line[1]}`) >> BigInt(constants.signals[signal] - 1)) & 1n) === 1n;
  } catch {
    return false;
  }
}

// Whether `signal` waits to be taken by the process.
function pending(pid, signal) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "latin1");
    const bit = BigInt(constants.signals[signal] - 1);
    return ["SigPnd", "ShdPnd"].some((field) => {
      const line = status.match(new RegExp(`^${field}:\\s*([0-9a-f]+)$`, "m"));
      return line && ((BigInt(`0x${line[1]}`) >> bit) & 1n) === 1n;
    });
  } catch {
    return false;
  }
}

// An X server of this test's own, which the test can take away: the other tests' display stays.
async function startDisplay() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  // The server writes its display number once it takes connections.
  const number = await new Promise((resolve, reject) => {
    let text = "";
    server.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    server.once("exit", (code, signal) => reject(new Error(`Xvfb ended (${code ?? signal})`)));
  });
  return {
    env: { DISPLAY: `:${number}` },
    // Ends the server as a session's end does; its clients' connections break.
    stop: () =>
      new Promise((resolve) => {
        if (server.exitCode !== null || server.signalCode !== null) return resolve();
        server.once("exit", resolve);
        server.kill("SIGTERM");
      }),
  };
}

function ended(pid) {
  try {
    return statOf(pid)[0] === "Z";
  } catch {
    return true;
  }
}

async function waitFor(condition, timeoutMs, what, intervalMs = 2) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

function titleOf(file) {
  const run = spawnSync("/usr/bin/perl", [exiftool, "-config", "", "-s3", "-XMP-dc:Title", file], { encoding: "utf8" });
  return run.stdout.trim();
}

// Opens the library in a new run and answers the run and its photos' ids by name, once the scan is done.
async function openLibrary(scratch, photos, env = {}) {
  const tamrel = await openTamrelIn(scratch, env);
  await openFromStart(tamrel.driver, photos);
  await tamrel.driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 90_000);
  const libraries = await answer(tamrel.driver, "list_libraries", {});
  const library = libraries.find((entry) => entry.root === photos);
  const listed = await answer(tamrel.driver, "list_photos", { libraryId: library.id, filter: { kind: "folder", path: "" } });
  return { tamrel, ids: Object.fromEntries(listed.map((photo) => [photo.path, photo.id])) };
}

// The photos are written in the order given.
function writeTitle(driver, ids, title) {
  return answer(driver, "write_metadata", { photoIds: ids, edit: { title: { state: "set", value: title } } });
}

// The ends of a run during a write; `finishes` when the photo in hand is finished by the run
// itself rather than left to the next start. Each gets the run: the program's process id, its
// driver and (with `display`) the X server of its own.
const ends = [
  { name: "SIGTERM", finishes: true, end: ({ pid }) => process.kill(pid, "SIGTERM") },
  {
    // As the end of a desktop session does it: SIGTERM to every process of the session, ExifTool's
    // group too, and SIGHUP behind it (here once the program has taken the SIGTERM).
    name: "SIGTERM and SIGHUP to its whole session",
    finishes: true,
    end: async (run) => {
      const session = sessionOf(run.pid);
      assert.notEqual(session, sessionOf(process.pid), "the program runs in a session of its own");
      const members = processesOf(session);
      const guard = members.find(({ pid }) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").includes("-stay_open");
        } catch {
          return false;
        }
      });
      assert.ok(guard, "ExifTool runs in the program's session");
      run.exiftool = members.filter(({ group }) => group === guard.pid).map(({ pid }) => pid);
      const signalAll = (signal) => {
        for (const { pid } of processesOf(session)) {
          try {
            process.kill(pid, signal);
          } catch {
            // ended meanwhile
          }
        }
      };
      signalAll("SIGTERM");
      await waitFor(() => ended(run.pid) || !catches(run.pid, "SIGTERM"), 30_000, "the program to take the SIGTERM");
      signalAll("SIGHUP");
    },
  },
  {
    // A terminal that goes away, again and again: SIGHUP ends the run as SIGTERM does, but never at
    // once, however often it comes. The second comes once the first was taken, or when the
    // program stopped catching it (and would then end at once).
    name: "SIGHUP, and SIGHUP again",
    finishes: true,
    end: async ({ pid }) => {
      process.kill(pid, "SIGHUP");
      await waitFor(() => ended(pid) || !catches(pid, "SIGHUP") || !pending(pid, "SIGHUP"), 30_000,
        "the program to take the SIGHUP");
      await waitFor(() => ended(pid) || !catches(pid, "SIGHUP"), 120_000, "the program to end");
      if (!ended(pid)) process.kill(pid, "SIGHUP");
    },
  },
  // The user's close button, through the driver.
  { name: "closing the window", finishes: true, end: ({ driver }) => driver.close().catch(() => undefined) },
  // The X server going away, as it does at the end of an X session.
  { name: "losing its display", finishes: true, display: true, end: ({ display }) => display.stop() },
  { name: "SIGKILL", finishes: false, end: ({ pid }) => process.kill(pid, "SIGKILL") },
];

for (const { name, finishes, display: ownDisplay, end } of ends) {
  describe(`Tamrel ended by ${name} during a write`, () => {
    test("the photo is writable again and nothing is left behind", async () => {
      const scratch = tempDir();
      const photos = path.join(scratch.path, "photos");
      const photo = path.join(photos, "big.tif");
      const temporary = `${photo}_exiftool_tmp`;
      const records = path.join(scratch.path, "data", "tamrel", "in-flight");
      mkdirSync(photos, { recursive: true });
      // Large enough that ExifTool takes a while to write its new copy; the others are quick, so
      // that a job that went on after the end would have written them by the time the run ends.
      assert.equal(spawnSync("vips", ["black", photo, "8000", "8000", "--bands", "3"]).status, 0);
      const others = ["later-1.tif", "later-2.tif"];
      for (const name of others) {
        assert.equal(spawnSync("vips", ["black", path.join(photos, name), "64", "64", "--bands", "3"]).status, 0);
      }
      const before = Object.fromEntries(others.map((name) => [name, readFileSync(path.join(photos, name))]));
      const untouched = () => {
        for (const name of others) {
          assert.ok(readFileSync(path.join(photos, name)).equals(before[name]), `${name} was changed`);
        }
      };
      let tamrel;
      let display;
      try {
        if (ownDisplay) display = await startDisplay();
        let opened = await openLibrary(scratch, photos, display?.env);
        tamrel = opened.tamrel;
        const pid = programOf(path.join(scratch.path, "data"));
        assert.ok(pid, "the program's process");

        const order = ["big.tif", ...others].map((name) => opened.ids[name]);
        await writeTitle(tamrel.driver, order, "First");
        await waitFor(() => existsSync(temporary), 30_000, "ExifTool's temporary file");
        // A later start takes the temporary file for the run's own only once the run's record
        // notes it; a kill in the moment before that rightly leaves the file to the user.
        const noted = () =>
          existsSync(records) &&
          readdirSync(records).some((name) => {
            try {
              return readFileSync(path.join(records, name), "utf8").includes("note=");
            } catch {
              return false; // removed meanwhile
            }
          });
        await waitFor(noted, 30_000, "the record to note ExifTool's temporary file");
        const run = { pid, driver: tamrel.driver, display };
        await end(run);
        await waitFor(() => ended(pid), 120_000, "the program to end");
        await tamrel.quit();
        tamrel = undefined;
        // ExifTool outlives no run.
        if (run.exiftool) await waitFor(() => run.exiftool.every(ended), 30_000, "ExifTool to end");

        // No photo after the one in hand was begun.
        untouched();
        if (finishes) {
          // The photo in hand was finished, and nothing is left of the write.
          assert.equal(titleOf(photo), "First");
          assert.ok(!existsSync(temporary), "ExifTool's temporary file is left");
          assert.deepEqual(readdirSync(photos).sort(), ["big.tif", "big.tif_original", ...others]);
          assert.deepEqual(existsSync(records) ? readdirSync(records) : [], []);
        }

        opened = await openLibrary(scratch, photos);
        tamrel = opened.tamrel;
        // After kill -9 the killed run's ExifTool still finishes its photo: the temporary file it
        // writes meanwhile is not the start's to remove, and the next write waits for it.
        await writeTitle(tamrel.driver, ["big.tif", ...others].map((name) => opened.ids[name]), "Second");
        const all = ["big.tif", ...others].map((name) => path.join(photos, name));
        await waitFor(() => all.every((file) => titleOf(file) === "Second"), 60_000, "the photos to be written again", 200);
        await waitFor(() => !existsSync(temporary) && (!existsSync(records) || readdirSync(records).length === 0), 30_000,
          "the write to be done");
        assert.deepEqual(
          readdirSync(photos).sort(),
          ["big.tif", "big.tif_original", ...others.flatMap((name) => [name, `${name}_original`])].sort(),
        );
      } finally {
        await tamrel?.quit();
        await display?.stop();
        scratch.remove();
      }
    });
  });
}
