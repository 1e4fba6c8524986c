// Drives the real Tamrel window through Debian's WebKitWebDriver: each session starts the program
// with --automation under the display the tests run in (xvfb-run in CI).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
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
  const child = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "ignore", "inherit"],
  });
  await waitForPort(port, child, 10_000);
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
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
    await driverProcess.stop();
    throw error;
  }
  return {
    driver,
    quit: async () => {
      await driver.quit().catch(() => undefined);
      await driverProcess.stop();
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
  const start = await driver.wait(until.elementLocated(By.css('[data-screen="start"]')), 15_000);
  const open = await start.findElement(By.xpath('.//button[normalize-space(.)="Open folder"]'));
  await driver.wait(until.elementIsEnabled(open), 10_000);
  await inPage(
    driver,
    `(folder) => window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }))`,
    folder,
  );
  await open.click();
}
