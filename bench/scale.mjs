// The interface with a big library, measured in the real window: a library of N small camera JPEGs
// is made (hard links to a few copies of one fixture, in folders of 500), opened from the start
// screen and scanned for the first time; then it is left idle, and then every photo is selected.
// Printed: the gaps between animation frames, the time a library_info call takes to come back to
// the page (asked every half second; during the scan also by stage), the resident memory of the
// native and the web process (sampled peaks and the native process's high-water mark), and the
// time from Ctrl+A until the metadata panel shows the merged values of the whole selection.
//
//   bash scripts/build.sh
//   xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" node bench/scale.mjs [photos, default 100000] [keep-folder]
//       [--from FOLDER] [--per-folder N] [--scan-only yes]
//
// With a keep-folder, the library and the program's data stay there after the run and a later run
// with the same folder opens them again instead of making and scanning them anew (a rescan with
// nothing changed), so that the select-all figure can be taken again without waiting for a scan.
// With --from, the library is made of hard links to the photo files below FOLDER, taken in turn,
// instead of the small JPEGs: for example the phone photos of the shared fixtures, 210 of them in
// folders of 35 (--per-folder, default 500), or a library that bench_scan_memory generated.
// --scan-only yes ends the run after the scan (no idle spell, no select-all).
//
// Needs the end-to-end tests' packages (tests/e2e/node_modules). Scratch files go to TMPDIR.
import { copyFileSync, existsSync, linkSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync } from "node:fs";
import path from "node:path";

import { By, Key, until } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { inPage, openFromStart, openTamrelIn, program, repo, tempDir } from "../tests/e2e/harness.js";

const positional = [];
const options = {};
for (let i = 2; i < process.argv.length; i += 1) {
  const arg = process.argv[i];
  if (arg.startsWith("--")) options[arg.slice(2)] = process.argv[(i += 1)];
  else positional.push(arg);
}
for (const name of Object.keys(options)) {
  if (!["from", "per-folder", "scan-only"].includes(name)) throw new Error(`Unknown option --${name}`);
}
const count = Number(positional[0] ?? 100_000);
if (!Number.isInteger(count) || count < 1) throw new Error(`"${positional[0]}" is not a number of photos`);
const perFolder = Number(options["per-folder"] ?? 500);
if (!Number.isInteger(perFolder) || perFolder < 1) throw new Error(`"${options["per-folder"]}" is not a number of photos`);
const scanOnly = options["scan-only"] === "yes";
const fixture = path.join(repo, "tests", "fixtures", "Canon_40D.jpg");
const photoExtensions = new Set([".jpg", ".jpeg", ".jpe", ".heic", ".heif", ".png", ".tif", ".tiff"]);

// The photo files below a folder, in name order.
function photoFilesBelow(folder) {
  const found = [];
  const visit = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (entry.name.startsWith(".")) continue;
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (entry.isFile() && photoExtensions.has(path.extname(entry.name).toLowerCase())) found.push(full);
    }
  };
  visit(folder);
  if (found.length === 0) throw new Error(`No photo files below ${folder}`);
  return found;
}

const folderName = (i) => `roll-${String(Math.floor(i / perFolder)).padStart(3, "0")}`;

function makeLibrary(root) {
  // Copies of the sources beside the library (a file takes some tens of thousands of links at
  // most, and the shared fixtures are not ours to link to), renewed every 10,000 photos.
  const sources = options.from === undefined ? [fixture] : photoFilesBelow(path.resolve(options.from));
  let copies = [];
  for (let i = 0; i < count; i += 1) {
    const folder = path.join(root, folderName(i));
    if (i % perFolder === 0) mkdirSync(folder, { recursive: true });
    if (i % 10_000 === 0) {
      copies = sources.map((source, s) => {
        const copy = path.join(path.dirname(root), `source-${i / 10_000}-${s}${path.extname(source)}`);
        copyFileSync(source, copy);
        return copy;
      });
    }
    const copy = copies[i % copies.length];
    linkSync(copy, path.join(folder, `IMG_${100000 + i}${path.extname(copy)}`));
  }
}

// The program's process (found by its data folder) and its web process.
function findProcesses(dataHome) {
  const binary = realpathSync(program);
  let native = null;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      if (!readFileSync(`/proc/${entry}/environ`, "latin1").includes(`XDG_DATA_HOME=${dataHome}\0`)) continue;
      native = Number(entry);
    } catch {
      // gone, or not ours to look at
    }
  }
  if (native === null) throw new Error("The program's process was not found");
  let web = null;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === native && name.startsWith("WebKitWebProces")) web = Number(entry);
    } catch {
      // gone
    }
  }
  if (web === null) throw new Error("The web process was not found");
  return { native, web };
}

// Fields of /proc/PID/status in MiB, read at one moment.
function statusMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "latin1");
  return (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]) / 1024;
}

const residentMiB = (pid) => statusMiB(pid)("VmRSS");

// Processor time a process has used so far, in seconds (user and system; the kernel counts in
// hundredths of a second).
function processorSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Where a process's resident memory is: its own anonymous memory, mapped files (libraries and
// caches), and shared memory (the drawing buffers it shares with the window).
function residentParts(pid) {
  const field = statusMiB(pid);
  return `anonymous ${field("RssAnon").toFixed(0)}, files ${field("RssFile").toFixed(0)}, shared ${field("RssShmem").toFixed(0)} MiB`;
}

// The largest resident anonymous mappings of a process (the allocator's heap, the engine's own
// heaps and so on), to tell where an idle process keeps its memory.
function largestMappings(pid, shown = 6) {
  const regions = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "latin1").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$/.exec(line);
    if (head) {
      current = { size: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1048576, name: head[4] || "anonymous", anon: 0 };
      regions.push(current);
    } else if (current && line.startsWith("Anonymous:")) {
      current.anon = Number(/(\d+)/.exec(line)[1]) / 1024;
    }
  }
  const total = regions.reduce((sum, region) => sum + region.anon, 0);
  const top = regions.filter((region) => region.anon > 0).sort((a, b) => b.anon - a.anon).slice(0, shown);
  const parts = top.map((region) => `${region.name} ${region.anon.toFixed(0)} of ${region.size.toFixed(0)}`);
  return `${regions.length} mappings, ${total.toFixed(0)} MiB anonymous; largest (MiB resident of mapped): ${parts.join(", ")}`;
}

// Resident memory sampled every half second into the current phase's peak.
function memoryWatch(pids) {
  const peaks = {};
  let phase = "start";
  const sample = () => {
    const now = { native: residentMiB(pids.native), web: residentMiB(pids.web) };
    const peak = (peaks[phase] ??= { native: 0, web: 0 });
    peak.native = Math.max(peak.native, now.native);
    peak.web = Math.max(peak.web, now.web);
    return now;
  };
  const timer = setInterval(sample, 500);
  return {
    sample,
    phase: (next) => {
      sample();
      phase = next;
      sample();
    },
    peaks,
    stop: () => clearInterval(timer),
  };
}

// Installed once in the page: a frame-gap recorder and a library_info prober, both by phase.
// During the scan each call is also filed under the stage the last progress event named.
const probe = `(libraryId) => {
  const s = { phase: "scan", gaps: {}, calls: {}, byStage: {}, stage: "findingPhotos" };
  window.__scale = s;
  s.stageBegun = {};
  window.__TAMREL__.listen("scan:progress", (event) => {
    s.stage = event.payload.stage;
    s.stageBegun[s.stage] ??= performance.now();
    s.thumbnails = event.payload.thumbnailsToMake;
  });
  window.__TAMREL__.listen("scan:done", () => { s.scanDone ??= performance.now(); });
  let last = performance.now();
  const frame = (t) => {
    (s.gaps[s.phase] ??= []).push(t - last);
    last = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  setInterval(() => {
    const phase = s.phase;
    const stage = s.stage;
    const begun = performance.now();
    window.__TAMREL__.invoke("library_info", { libraryId }).then(() => {
      const took = performance.now() - begun;
      (s.calls[phase] ??= []).push(took);
      if (phase === "scan") (s.byStage[stage] ??= []).push(took);
    });
  }, 500);
}`;

const setPhase = (driver, phase) =>
  inPage(driver, `(phase) => { window.__scale.phase = phase; window.__scale.mark = performance.now(); }`, phase);

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (value) => `${value.toFixed(0)} ms`;

// Not Math.max(...values): a scan of 100,000 photos records more frames than a call takes arguments.
const largest = (values) => values.reduce((most, value) => Math.max(most, value), -Infinity);

// The machine's load: figures taken on a busy machine say so.
const loadAverage = () => readFileSync("/proc/loadavg", "latin1").split(" ").slice(0, 3).join(" ");

async function main() {
  const keep = positional[1] === undefined ? null : path.resolve(positional[1]);
  const scratch = keep === null ? tempDir("tamrel-scale-") : { path: keep, remove: () => {} };
  const photos = path.join(scratch.path, "library", "photos");
  if (keep !== null && existsSync(photos)) {
    console.log(`photos: ${count}, kept in ${keep}`);
  } else {
    mkdirSync(photos, { recursive: true });
    const made = Date.now();
    makeLibrary(photos);
    console.log(`photos: ${count} (made in ${((Date.now() - made) / 1000).toFixed(1)} s)`);
  }

  console.log(`program: ${program}; load average ${loadAverage()}`);
  const tamrel = await openTamrelIn(scratch);
  const { driver } = tamrel;
  const pids = findProcesses(path.join(scratch.path, "data"));
  const memory = memoryWatch(pids);
  const startScreen = memory.sample();
  try {
    const scanBegun = Date.now();
    await openFromStart(driver, photos);
    await driver.wait(until.elementLocated(By.css('[data-screen="library"]')), 30_000);
    const libraries = await inPage(driver, `() => window.__TAMREL__.invoke("list_libraries", {})`);
    const library = libraries.value.find((one) => one.root === photos);
    await inPage(driver, probe, library.id);
    memory.phase("scan");

    // A scan of 100,000 photos takes tens of minutes on a shared machine.
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), Math.max(600_000, count * 60));
    const scanSeconds = (Date.now() - scanBegun) / 1000;
    const scanPeak = memory.peaks.scan;
    // The native process's own high-water mark: unlike the samples, it misses no short peak.
    const nativeHighWater = statusMiB(pids.native)("VmHWM");
    const scanFigures = await inPage(
      driver,
      `() => { const s = window.__scale;
               return { calls: s.calls.scan ?? [], byStage: s.byStage, gaps: s.gaps.scan ?? [],
                        thumbnails: s.thumbnails ?? 0,
                        thumbnailSeconds: ((s.scanDone ?? performance.now()) - (s.stageBegun.makingThumbnails ?? NaN)) / 1000 }; }`,
    );
    const printScan = () => {
      const { calls, byStage, gaps, thumbnails, thumbnailSeconds } = scanFigures.value;
      console.log(`first scan: ${scanSeconds.toFixed(1)} s; load average at its end ${loadAverage()}`);
      console.log(
        `scan: library_info p95 ${ms(percentile(calls, 95))}, max ${ms(largest(calls))} (${calls.length} calls); ` +
          `native peak ${scanPeak.native.toFixed(0)} MiB sampled, high-water mark ${nativeHighWater.toFixed(0)} MiB; ` +
          `web peak ${scanPeak.web.toFixed(0)} MiB`,
      );
      for (const stage of ["findingPhotos", "readingMetadata", "makingThumbnails"]) {
        const c = byStage[stage] ?? [];
        if (c.length > 0)
          console.log(`  ${stage}: library_info median ${ms(percentile(c, 50))}, p95 ${ms(percentile(c, 95))}, max ${ms(largest(c))} (${c.length} calls)`);
      }
      // NaN (no makingThumbnails event seen) comes back from the page as null.
      if (thumbnailSeconds !== null) console.log(
        `  making ${thumbnails} thumbnails took ${thumbnailSeconds.toFixed(1)} s (${(thumbnails / thumbnailSeconds).toFixed(1)} a second); ` +
          `frame gaps p95 ${ms(percentile(gaps, 95))}, max ${ms(largest(gaps))}`,
      );
    };
    if (scanOnly) {
      printScan();
      return;
    }
    memory.phase("idle");
    await setPhase(driver, "idle");
    await driver.sleep(15_000); // an idle period to measure, not a wait for a condition
    const idle = memory.sample();
    const idleParts = { native: residentParts(pids.native), web: residentParts(pids.web) };
    const idleMappings = largestMappings(pids.web);
    await driver.sleep(45_000); // and later: memory the processes give back in their own time
    const idleLater = memory.sample();
    const idleLaterParts = { native: residentParts(pids.native), web: residentParts(pids.web) };

    // Select all with the grid focused, and wait until the panel shows the merged values.
    await setPhase(driver, "select");
    memory.phase("select");
    await inPage(driver, `() => document.querySelector('[aria-label="Photos"]').focus()`);
    const before = memory.sample();
    const processorBefore = { native: processorSeconds(pids.native), web: processorSeconds(pids.web) };
    await inPage(
      driver,
      `() => { window.__scale.selectStart = null;
               document.addEventListener("keydown", () => {
                 window.__scale.selectStart ??= performance.now();
                 // The first task after the key's own: the page's script for the key has run by then.
                 setTimeout(() => { window.__scale.scriptDone = performance.now(); }, 0);
               }, { capture: true, once: true }); }`,
    );
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    const heading = count.toLocaleString("en-US") + (count === 1 ? " photo" : " photos");
    const shown = await inPage(
      driver,
      `(heading) => new Promise((resolve) => {
         let titledAt = null;
         let valuesAt = null;
         const state = () => {
           const panel = document.querySelector('aside[aria-label="Metadata"]');
           const text = panel?.textContent ?? "";
           const titled = [...(panel?.querySelectorAll("h2") ?? [])].some((h) => h.textContent === heading);
           return { titled, values: titled && !text.includes("Reading metadata…") };
         };
         // The values' arrival in the document, as against their first frame on screen.
         const observer = new MutationObserver(() => {
           if (valuesAt === null && state().values) valuesAt = performance.now();
         });
         observer.observe(document.body, { childList: true, subtree: true, characterData: true });
         const check = () => {
           const { titled, values } = state();
           if (titled) titledAt ??= performance.now();
           if (values) {
             observer.disconnect();
             const start = window.__scale.selectStart;
             const now = performance.now();
             resolve({ shown: now - start, titled: titledAt - start, script: window.__scale.scriptDone - start, inDocument: (valuesAt ?? now) - start });
           } else requestAnimationFrame(check);
         };
         check();
       })`,
      heading,
    );
    await driver.sleep(3_000); // let the process settle before the after-figure
    const after = memory.sample();
    const processorSelect = {
      native: processorSeconds(pids.native) - processorBefore.native,
      web: processorSeconds(pids.web) - processorBefore.web,
    };
    memory.stop();

    // The same selection asked for straight from the page: the call's own share of the time above
    // (the index, the files, the answer and its way to the page), the rest being the page's work.
    const folders = Array.from({ length: Math.ceil(count / perFolder) }, (_, i) => folderName(i * perFolder));
    const call = await inPage(
      driver,
      `async (libraryId, folders) => {
         const ids = [];
         for (const path of folders) {
           const photos = await window.__TAMREL__.invoke("list_photos", { libraryId, filter: { kind: "folder", path } });
           for (const photo of photos) ids.push(photo.id);
         }
         const times = [];
         for (let round = 0; round < 3; round += 1) {
           const begun = performance.now();
           await window.__TAMREL__.invoke("get_selection", { photoIds: ids });
           times.push(performance.now() - begun);
         }
         return { count: ids.length, times, ids };
       }`,
      library.id,
      folders,
    );

    // The same call once more, for the native processor time one get_selection of them all takes: far
    // less than the select-all's above would mean the panel asked more than once.
    const processorCallBegun = processorSeconds(pids.native);
    await inPage(driver, `(ids) => window.__TAMREL__.invoke("get_selection", { photoIds: ids })`, call.value.ids);
    const processorCall = processorSeconds(pids.native) - processorCallBegun;

    const figures = await inPage(driver, `() => ({ gaps: window.__scale.gaps, calls: window.__scale.calls })`);
    const { gaps, calls } = figures.value;
    printScan();
    console.log(`start screen: native ${startScreen.native.toFixed(0)} MiB, web ${startScreen.web.toFixed(0)} MiB`);
    for (const phase of ["scan", "idle", "select"]) {
      const g = gaps[phase] ?? [];
      const c = calls[phase] ?? [];
      const peak = memory.peaks[phase];
      console.log(
        `${phase}: frame gaps p95 ${ms(percentile(g, 95))}, max ${ms(largest(g))} (${g.length} frames); ` +
          `library_info p95 ${ms(percentile(c, 95))}, max ${ms(largest(c))} (${c.length} calls); ` +
          `peak native ${peak.native.toFixed(0)} MiB, web ${peak.web.toFixed(0)} MiB`,
      );
    }
    console.log(`idle after the scan: native ${idle.native.toFixed(0)} MiB, web ${idle.web.toFixed(0)} MiB`);
    console.log(`  native: ${idleParts.native}; web: ${idleParts.web}`);
    console.log(`  web: ${idleMappings}`);
    console.log(`a minute after the scan: native ${idleLater.native.toFixed(0)} MiB, web ${idleLater.web.toFixed(0)} MiB`);
    console.log(`  native: ${idleLaterParts.native}; web: ${idleLaterParts.web}`);
    // Script: the page's own work for the key (selection, drawing, the call sent); titled: the panel
    // for the new selection is on screen and waits for its values.
    console.log(
      `select all: panel shows the selection after ${ms(shown.value.shown)} ` +
        `(script for the key ${ms(shown.value.script)}, titled after ${ms(shown.value.titled)}, ` +
        `values in the document after ${ms(shown.value.inDocument)})`,
    );
    console.log(
      `select all: get_selection of the ${call.value.count} photos called from the page: ` +
        call.value.times.map(ms).join(", "),
    );
    console.log(
      `select all: processor time from the key until 3 s after the values showed: native ` +
        `${processorSelect.native.toFixed(1)} s, web ${processorSelect.web.toFixed(1)} s; ` +
        `one get_selection of them all: native ${processorCall.toFixed(1)} s`,
    );
    console.log(
      `select all: native ${before.native.toFixed(0)} -> ${after.native.toFixed(0)} MiB, ` +
        `web ${before.web.toFixed(0)} -> ${after.web.toFixed(0)} MiB`,
    );
  } finally {
    memory.stop();
    await tamrel.quit();
    scratch.remove();
  }
}

await main();
