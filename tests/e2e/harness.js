// Drives the real Tamrel window through Debian's WebKitWebDriver: each session starts the program
// with --automation under the display the tests run in (xvfb-run in CI).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Builder, By, until } from "selenium-webdriver";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
export const program = process.env.TAMREL_PROGRAM ?? path.join(repo, "build/bin/tamrel");

export function tempDir(prefix = "tamrel-e2e-") {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts connections on the port, or rejects after `timeoutMs`.
async function waitForPort(port, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with status ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => socket.end(() => resolve(true)));
      socket.once("error", () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start listening");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts a driver whose browser (Tamrel) sees `env` on top of this process's environment.
export async function startDriver(env = {}) {
  const port = await freePort();
  // In a process group of its own with the program it starts, so that a program the driver lost
  // (its page crashed, its session is gone) can be ended with it: left running, it would hold the
  // test runner's output open and the run would never end.
  const child = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "ignore", "inherit"],
    detached: true,
  });
  await waitForPort(port, child, 10_000);
  return {
    url: `http://127.0.0.1:${port}`,
    // With `group`, everything still running in the driver's process group ends too.
    stop: (group = false) =>
      new Promise((resolve) => {
        if (group) {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {
            // the group is already gone
          }
        }
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

// One run of Tamrel with its own data folder (XDG_DATA_HOME); `quit` ends the run and the driver.
export async function openTamrel({ dataHome, env = {} }) {
  const driverProcess = await startDriver({ XDG_DATA_HOME: dataHome, ...env });
  const capabilities = { browserName: "Tamrel", "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } };
  let driver;
  try {
    driver = await new Builder().usingServer(driverProcess.url).withCapabilities(capabilities).build();
    await driver.wait(until.elementLocated(By.css("[data-environment]")), 15_000);
  } catch (error) {
    if (driver) await driver.quit().catch(() => undefined);
    await driverProcess.stop(true);
    throw error;
  }
  return {
    driver,
    quit: async () => {
      // A session that cannot be ended (the page crashed) leaves its program behind.
      const ended = await driver.quit().then(
        () => true,
        () => false,
      );
      await driverProcess.stop(!ended);
    },
  };
}

// Runs an async function in the page: `body` is the source of a function taking the script's
// arguments and answering a promise.
export function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     Promise.resolve()
       .then(() => (${body})(...args))
       .then((value) => done({ value }), (error) => done({ error: error instanceof Error ? String(error) : error }));`,
    ...args,
  );
}

// The page renders again whenever its state changes, replacing elements: an element found before
// may be gone by the time it is read. So every wait locates its elements again on each try, a try
// that finds them gone or replaced simply fails, and texts are read in one script run.
const vanishing = new Set(["NoSuchElementError", "StaleElementReferenceError"]);

// Waits until `condition` answers something truthy; a try during which an element vanished counts
// as not yet.
export function waitUntil(driver, condition, timeoutMs, message) {
  return driver.wait(
    async () => {
      try {
        return await condition();
      } catch (error) {
        if (vanishing.has(error?.name)) return false;
        throw error;
      }
    },
    timeoutMs,
    message,
  );
}

const locate = `const [using, value] = arguments;
  const element = using === "xpath"
    ? document.evaluate(value, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
    : document.querySelector(value);`;

function locatorArgs(locator) {
  if (locator.using !== "xpath" && locator.using !== "css selector") throw new Error(`unsupported locator ${locator}`);
  return [locator.using, locator.value];
}

// A property of the first element the locator finds (textContent, value, disabled, ...), or null
// when there is none: found and read at once.
export function propertyOf(driver, locator, name) {
  return driver.executeScript(`${locate} return element === null ? null : element[arguments[2]];`, ...locatorArgs(locator), name);
}

// textContent rather than the rendered text: WebKitWebDriver leaves some truncated texts out.
export const textOf = (driver, locator) => propertyOf(driver, locator, "textContent");

export async function countOf(driver, locator) {
  return (await driver.findElements(locator)).length;
}

// Waits until the element's text matches `pattern` and answers that text; a timeout says what the
// text was instead.
export async function waitForText(driver, locator, pattern, timeoutMs, what = `${locator} to match ${pattern}`) {
  let text = null;
  try {
    await waitUntil(driver, async () => pattern.test((text = await textOf(driver, locator)) ?? ""), timeoutMs, what);
  } catch (error) {
    throw new Error(`${error.message}; the text is ${JSON.stringify(text)}`);
  }
  return text;
}

// Finds the element, waits until it is enabled, and clicks it; found again on every try. With
// `reveal`, it is first scrolled into the middle of its scrolling box, which WebKitWebDriver does
// not do inside the page's own scrolling boxes.
const unclickable = new Set(["ElementClickInterceptedError", "ElementNotInteractableError"]);
export function clickOn(driver, locator, { timeoutMs = 10_000, reveal = false } = {}) {
  return waitUntil(
    driver,
    async () => {
      const element = await driver.findElement(locator);
      if (!(await element.isEnabled())) return false;
      if (reveal) await driver.executeScript(`arguments[0].scrollIntoView({ block: "center" })`, element);
      try {
        await element.click();
      } catch (error) {
        if (unclickable.has(error?.name)) return false;
        throw error;
      }
      return true;
    },
    timeoutMs,
    `click ${locator}`,
  );
}

// Types into the element, found again on every try.
export function typeInto(driver, locator, ...keys) {
  return waitUntil(
    driver,
    async () => {
      const element = await driver.findElement(locator);
      await driver.executeScript(`arguments[0].scrollIntoView({ block: "center" })`, element);
      await element.sendKeys(...keys);
      return true;
    },
    10_000,
    `type into ${locator}`,
  );
}

// Lets the next folder picker answer `folder` (automation mode only), then opens the picker as the
// page does; answers what the page got ({ value } or { error }).
export function pickFolder(driver, folder) {
  return inPage(
    driver,
    `async (folder) => {
       await window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }));
       return window.tamrelBridge.pickFolder({ title: "Open folder", directory: true, multiple: false });
     }`,
    folder,
  );
}

// One run of Tamrel inside a scratch folder: its data in `data/` and an empty configuration folder
// `config/`, so the desktop's own GTK settings cannot leak in.
export function openTamrelIn(scratch, env = {}) {
  mkdirSync(path.join(scratch.path, "config"), { recursive: true });
  return openTamrel({
    dataHome: path.join(scratch.path, "data"),
    env: { XDG_CONFIG_HOME: path.join(scratch.path, "config"), ...env },
  });
}

// Opens `folder` from the start screen with its "Open folder" button; the picker's answer is given
// through the automation seam.
export async function openFromStart(driver, folder) {
  await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
  await inPage(
    driver,
    `(folder) => window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }))`,
    folder,
  );
  await clickOn(driver, By.xpath('//*[@data-screen="start"]//button[normalize-space(.)="Open folder"]'));
}

// A run of Tamrel whose start screen lists `library`: a first run opens it and lets its scan end,
// then quits, and the run handed back is the next one.
export async function openTamrelKnowing(scratch, library) {
  const first = await openTamrelIn(scratch);
  try {
    await openFromStart(first.driver, library);
    await first.driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
  } finally {
    await first.quit();
  }
  return openTamrelIn(scratch);
}

// WebKitWebDriver's screenshot waits for the page's next drawing. Drawn without accelerated
// compositing, a page draws only when something in it changed, so the screenshot of a page at rest
// never answers. While the picture is taken, one pixel in the window's bottom-right corner changes
// by the smallest step of transparency on every frame (too little to see); it stops and is removed
// afterwards, and by itself after a minute should the harness be gone. A screenshot that still does
// not answer in `timeoutMs` is given up: the function answers false rather than hold the test.
// Opening dialogs and popovers fade and zoom in: the picture waits (a bounded while) for such
// animations and transitions to end, so that it shows the view and not a blend. The wait answers
// nothing: an animation handed back to the driver names its element, which may be gone by then.
const nudgeStart = `
  let pixel = document.querySelector("[data-screenshot-nudge]");
  if (pixel === null) {
    pixel = document.createElement("div");
    pixel.setAttribute("data-screenshot-nudge", "");
    pixel.setAttribute("aria-hidden", "true");
    pixel.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.body.appendChild(pixel);
  }
  const until = performance.now() + 60000;
  let on = false;
  const tick = () => {
    if (!pixel.isConnected) return;
    if (performance.now() > until) return pixel.remove();
    on = !on;
    pixel.style.backgroundColor = on ? "rgba(0, 0, 0, 0.004)" : "rgba(0, 0, 0, 0)";
    requestAnimationFrame(tick);
  };
  tick();`;
const nudgeStop = `document.querySelector("[data-screenshot-nudge]")?.remove();`;

export async function saveScreenshot(driver, file, timeoutMs = 15_000) {
  let timer;
  try {
    await inPage(
      driver,
      `() => Promise.race([
         Promise.all(document.getAnimations()
           .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
           .map((animation) => animation.finished.catch(() => undefined))),
         new Promise((resolve) => setTimeout(resolve, 2000)),
       ]).then(() => null)`,
    );
    await driver.executeScript(nudgeStart);
    const image = await Promise.race([
      driver.takeScreenshot(),
      new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), timeoutMs);
      }),
    ]);
    if (image === null) return false;
    writeFileSync(file, image, "base64");
    return true;
  } finally {
    clearTimeout(timer);
    await driver.executeScript(nudgeStop).catch(() => undefined);
  }
}

// Keeps a screenshot of the window as `name`.png in the folder TAMREL_E2E_SHOTS names, when it names
// one (for looking at the window). A window that does not answer in time is noted and the test goes on.
export async function keepScreenshot(driver, name) {
  const shots = process.env.TAMREL_E2E_SHOTS;
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  if (!(await saveScreenshot(driver, file))) console.log(`no screenshot for ${file}: the window did not answer in time`);
}

// A run of Tamrel that the test starts itself, with --automation, in a scratch folder as
// `openTamrelIn` lays it out, and its standard error at hand. The driver reaches the window through
// the web inspector's port rather than starting the program, so that a session lost with the
// page's web process (WebKitWebDriver deletes it) can be followed by a new one in the same run.
export async function launchTamrel(scratch, env = {}) {
  mkdirSync(path.join(scratch.path, "config"), { recursive: true });
  const inspector = await freePort();
  let stderr = "";
  const child = spawn(program, ["--automation"], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(scratch.path, "data"),
      XDG_CONFIG_HOME: path.join(scratch.path, "config"),
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const stopProgram = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
  };
  let driverProcess;
  try {
    await waitForPort(inspector, child, 15_000);
    const port = await freePort();
    const driverChild = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`, "--replace-on-new-session"], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    driverProcess = driverChild;
    await waitForPort(port, driverChild, 10_000);
    driverProcess.url = `http://127.0.0.1:${port}`;
  } catch (error) {
    driverProcess?.kill("SIGKILL");
    await stopProgram();
    throw error;
  }
  const run = {
    pid: child.pid,
    driver: null,
    stderr: () => stderr,
    exited,
    // A new session on the window, at once (`page` false) or once its page shows the environment check.
    session: async ({ page = true } = {}) => {
      const driver = await new Builder().usingServer(driverProcess.url).withCapabilities({ browserName: "Tamrel" }).build();
      run.driver = driver;
      if (!page) return driver;
      // While the page loads anew, the driver may fail to read it: not yet.
      let failure = null;
      await driver
        .wait(
          () =>
            driver.findElements(By.css("[data-environment]")).then(
              (found) => found.length > 0,
              (error) => {
                failure = error;
                return false;
              },
            ),
          15_000,
        )
        .catch((error) => {
          throw failure ?? error;
        });
      return driver;
    },
    // The web processes the program runs now (the page's, and a spare one WebKit may keep ready).
    webProcesses: () => {
      const found = [];
      for (const task of readdirSync(`/proc/${child.pid}/task`)) {
        let children = [];
        try {
          children = readFileSync(`/proc/${child.pid}/task/${task}/children`, "latin1").trim().split(/\s+/);
        } catch {
          continue; // the thread ended meanwhile
        }
        for (const pid of children.filter(Boolean)) {
          try {
            const running = !/^\S+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, "latin1"));
            const command = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0")[0];
            if (running && path.basename(command) === "WebKitWebProcess") found.push(Number(pid));
          } catch {
            // gone meanwhile
          }
        }
      }
      return found;
    },
    // Ends the driver, and the program unless it already ended.
    stop: async () => {
      if (driverProcess.exitCode === null && driverProcess.signalCode === null) {
        const gone = new Promise((resolve) => driverProcess.once("exit", resolve));
        driverProcess.kill("SIGTERM");
        await gone;
      }
      await stopProgram();
    },
  };
  return run;
}
