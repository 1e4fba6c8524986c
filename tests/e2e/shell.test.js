import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { inflateSync } from "node:zlib";
import { after, before, describe, test } from "node:test";

import { By, until } from "selenium-webdriver";

import { inPage, openTamrel, pickFolder, program, saveScreenshot, tempDir, textOf } from "./harness.js";

// A 1 x 1 PNG: enough for an <img> to load.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

// The size of an 8-bit RGB or RGBA PNG without interlacing (what WebKitWebDriver writes) and the
// colour of one pixel.
function readPng(file) {
  const data = readFileSync(file);
  assert.equal(data.subarray(1, 4).toString(), "PNG");
  const chunks = [];
  let header;
  for (let at = 8; at < data.length; ) {
    const length = data.readUInt32BE(at);
    const type = data.subarray(at + 4, at + 8).toString();
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") header = body;
    if (type === "IDAT") chunks.push(body);
    at += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.equal(header[8], 8, "8 bits a channel");
  assert.equal(header[12], 0, "no interlacing");
  const channels = { 2: 3, 6: 4 }[header[9]];
  assert.ok(channels, `colour type ${header[9]}`);
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const rows = [];
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      row[i] = (row[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 255;
    }
    rows.push(row);
    previous = row;
  }
  return { width, height, pixel: (x, y) => [...rows[y].subarray(x * channels, x * channels + 3)] };
}

// Whether the page can show an image by its path, through the asset scheme.
const showsImage = (filePath) =>
  `() => new Promise((resolve) => {
     const image = new Image();
     image.onload = () => resolve(true);
     image.onerror = () => resolve(false);
     image.src = window.__TAMREL__.convertFileSrc(${JSON.stringify(filePath)});
   })`;

describe("the window", () => {
  const scratch = tempDir();
  const dataHome = path.join(scratch.path, "data");
  let tamrel;
  let driver;

  before(async () => {
    // An empty configuration folder: the desktop's own GTK settings must not leak in.
    mkdirSync(path.join(scratch.path, "config"));
    tamrel = await openTamrel({ dataHome, env: { XDG_CONFIG_HOME: path.join(scratch.path, "config") } });
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("is titled Tamrel and opens at 1280 x 800", async () => {
    assert.equal(await driver.getTitle(), "Tamrel");
    const size = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.deepEqual(size, [1280, 800]);
    await driver.manage().window().setRect({ width: 400, height: 300 });
    const smallest = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.deepEqual(smallest, [900, 600], "never smaller than 900 x 600");
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    assert.equal(await driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), false);
  });

  test("shows the environment check's answer through the bridge", async () => {
    await driver.wait(until.elementLocated(By.css('[data-environment="ready"]')), 15_000);
    assert.equal(await textOf(driver, By.css('[data-environment="ready"] [data-field="exiftoolVersion"]')), "ExifTool 13.59");
    const answer = await inPage(driver, `() => window.tamrelBridge.checkEnvironment()`);
    assert.equal(answer.value.ok, true);
    assert.equal(answer.value.value.appDataDir, path.join(dataHome, "tamrel"));
  });

  test("answers an unknown command with the shell's plain string, which the bridge makes internal", async () => {
    const raw = await inPage(driver, `() => window.__TAMREL__.invoke("no_such_command", {})`);
    assert.deepEqual(raw, { error: "Command no_such_command not found" });
    const bridged = await inPage(driver, `() => window.tamrelBridge.callCommand("no_such_command", {})`);
    assert.deepEqual(bridged.value, {
      ok: false,
      error: {
        kind: "internal",
        message: 'no_such_command failed with a value that is not an AppError: "Command no_such_command not found"',
        path: null,
      },
    });
    const refused = await inPage(driver, `() => window.tamrelBridge.callCommand("get_photo", {})`);
    assert.equal(refused.value.error.kind, "internal");
    assert.match(refused.value.error.message, /missing required key photoId/);
  });

  test("refuses a call nested a million deep or with a key given twice, and goes on answering", async () => {
    const answers = await inPage(
      driver,
      `async () => {
         const channel = window.webkit.messageHandlers.tamrel;
         const deep = '{"command":"check_environment","args":{"extra":' + "[".repeat(1e6) + "]".repeat(1e6) + "}}";
         const twice = '{"command":"list_photos","args":{"libraryId":1,' +
           '"filter":{"kind":"smartCollection","kind":"folder","path":""}}}';
         const plain = JSON.stringify({ command: "check_environment", args: {} });
         return [await channel.postMessage(deep), await channel.postMessage(twice), await channel.postMessage(plain)];
       }`,
    );
    assert.equal(answers.value[0], `0"The page's call could not be read"`);
    assert.equal(answers.value[1], '0"invalid args `filter` for command `list_photos`: duplicate field `kind`"');
    assert.match(answers.value[2], /^1\{"exiftoolVersion":"13\.59"/);
  });

  test("enforces the content security policy", async () => {
    const outcome = await inPage(
      driver,
      `() => new Promise((resolve) => {
         const violations = [];
         document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
         const script = document.createElement("script");
         script.textContent = "window.inlineRan = true";
         document.body.append(script);
         const probe = document.createElement("div");
         probe.style.color = "rgb(1, 2, 3)";
         document.body.append(probe);
         const styled = getComputedStyle(probe).color;
         fetch("http://127.0.0.1:9/").then(() => "fetched", () => "refused").then((fetched) =>
           setTimeout(() => resolve({ inlineRan: window.inlineRan === true, styled, fetched, violations }), 100));
       })`,
    );
    assert.equal(outcome.value.inlineRan, false);
    assert.equal(outcome.value.styled, "rgb(1, 2, 3)");
    assert.equal(outcome.value.fetched, "refused");
    assert.ok(outcome.value.violations.some((d) => d.startsWith("script-src")), JSON.stringify(outcome.value.violations));
    assert.ok(outcome.value.violations.includes("connect-src"), JSON.stringify(outcome.value.violations));
  });

  test("serves the embedded files with the policy and nothing else", async () => {
    const answers = await inPage(
      driver,
      `async () => {
         const page = await fetch("/index.html");
         const missing = await fetch("/assets/not-there.js").then((r) => r.status, () => "failed");
         return { status: page.status, type: page.headers.get("content-type"),
                  policy: page.headers.get("content-security-policy"), missing };
       }`,
    );
    assert.deepEqual(answers.value, {
      status: 200,
      type: "text/html; charset=utf-8",
      policy: "default-src 'self'; connect-src 'self'; img-src 'self' asset:",
      missing: "failed",
    });
  });

  test("serves assets only from admitted folders", async () => {
    const root = path.join(scratch.path, "files");
    const photos = path.join(root, "photos");
    mkdirSync(path.join(photos, "sub"), { recursive: true });
    mkdirSync(path.join(root, "photos-sibling"), { recursive: true });
    mkdirSync(path.join(root, "secret"), { recursive: true });
    writeFileSync(path.join(photos, "sub", "inside.png"), png);
    writeFileSync(path.join(root, "photos-sibling", "x.png"), png);
    writeFileSync(path.join(root, "secret", "x.png"), png);
    symlinkSync("../secret/x.png", path.join(photos, "link.png"));
    const thumbnail = path.join(dataHome, "tamrel", "thumbnails", "1", "1-1.jpg");
    mkdirSync(path.dirname(thumbnail), { recursive: true });
    writeFileSync(thumbnail, png);

    assert.equal((await inPage(driver, showsImage(path.join(photos, "sub", "inside.png")))).value, false);
    assert.equal((await inPage(driver, showsImage(thumbnail))).value, true, "setup admits the thumbnails folder");

    // The picker admits what it answers; in automation mode the test gives the answer.
    const picked = await pickFolder(driver, photos);
    assert.deepEqual(picked, { value: photos });

    const cases = [
      [path.join(photos, "sub", "inside.png"), true],
      [path.join(root, "photos-sibling", "x.png"), false],
      [`${photos}/../secret/x.png`, false],
      [path.join(photos, "link.png"), false],
      [path.join(root, "secret", "x.png"), false],
    ];
    for (const [file, shown] of cases) {
      assert.equal((await inPage(driver, showsImage(file))).value, shown, file);
    }
  });

  test("shows HEIC and TIFF photos, which the web view cannot decode itself", async () => {
    const fixtures = path.join(import.meta.dirname, "..", "fixtures");
    const folder = path.join(scratch.path, "loupe");
    mkdirSync(folder, { recursive: true });
    for (const name of ["IMG_5195.HEIC", "Arbitro.tiff"]) copyFileSync(path.join(fixtures, name), path.join(folder, name));
    await pickFolder(driver, folder);
    for (const name of ["IMG_5195.HEIC", "Arbitro.tiff"]) {
      const size = await inPage(
        driver,
        `(file) => new Promise((resolve) => {
           const image = new Image();
           image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
           image.onerror = () => resolve(null);
           image.src = window.__TAMREL__.convertFileSrc(file);
         })`,
        path.join(folder, name),
      );
      assert.ok(Array.isArray(size.value) && size.value[0] > 0 && size.value[1] > 0, `${name}: ${JSON.stringify(size)}`);
    }
  });

  // A page drawn without accelerated compositing draws nothing while it is at rest, and the
  // driver's screenshot waits for a drawing.
  test("takes screenshots of the page at rest, each showing the page as it is", async () => {
    await driver.wait(until.elementLocated(By.css('[data-environment="ready"]')), 15_000);
    const file = path.join(scratch.path, "window.png");
    const backgrounds = {};
    const chosen = await driver.executeScript(`return document.documentElement.getAttribute("data-theme")`);
    try {
      for (const theme of ["light", "light", "dark", "dark"]) {
        await driver.executeScript(`document.documentElement.setAttribute("data-theme", arguments[0])`, theme);
        await inPage(driver, "() => Promise.all(document.getAnimations().map((animation) => animation.finished)).then(() => null)");
        assert.equal(await saveScreenshot(driver, file), true, `a screenshot in the ${theme} theme`);
        const picture = readPng(file);
        const [width, height] = await driver.executeScript("return [innerWidth, innerHeight]");
        assert.deepEqual([picture.width, picture.height], [width, height]);
        (backgrounds[theme] ??= []).push(picture.pixel(10, 10));
      }
    } finally {
      await driver.executeScript(`document.documentElement.setAttribute("data-theme", arguments[0])`, chosen);
    }
    const lightness = ([r, g, b]) => (r + g + b) / 3;
    for (const colour of backgrounds.light) assert.ok(lightness(colour) > 200, `a light background, not ${colour}`);
    for (const colour of backgrounds.dark) assert.ok(lightness(colour) < 60, `a dark background, not ${colour}`);
    assert.equal(await driver.executeScript(`return document.querySelectorAll("[data-screenshot-nudge]").length`), 0);
  });

  test("answers null when the picker is cancelled", async () => {
    const picked = await inPage(
      driver,
      `async () => {
         await window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: null }));
         return window.__TAMREL__.pickFolder({ title: "Open folder", directory: true, multiple: false });
       }`,
    );
    assert.deepEqual(picked, { value: null });
  });

  test("delivers an event sent from native code to its listener, payload as data", async () => {
    const payload = { jobId: 7, text: 'é "quoted" </script> ${x} \\', values: [1.5, null] };
    const received = await inPage(
      driver,
      `(payload) => new Promise(async (resolve) => {
         const id = await window.__TAMREL__.listen("test:ping", (event) => resolve({ event: event.event, payload: event.payload }));
         const sent = await window.webkit.messageHandlers.tamrelAutomation.postMessage(
           JSON.stringify({ emit: { event: "test:ping", payload } }));
         if (sent !== "1true") resolve({ sent });
       })`,
      payload,
    );
    assert.deepEqual(received.value, { event: "test:ping", payload });
  });
});

test("the colour-scheme media query follows GTK's dark preference", async () => {
  const scratch = tempDir();
  const config = path.join(scratch.path, "config");
  mkdirSync(path.join(config, "gtk-3.0"), { recursive: true });
  writeFileSync(path.join(config, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=true\n");
  const tamrel = await openTamrel({ dataHome: path.join(scratch.path, "data"), env: { XDG_CONFIG_HOME: config } });
  try {
    assert.equal(await tamrel.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  } finally {
    await tamrel.quit();
    scratch.remove();
  }
});

test("local storage survives a restart", async () => {
  const scratch = tempDir();
  const dataHome = path.join(scratch.path, "data");
  try {
    let tamrel = await openTamrel({ dataHome });
    await tamrel.driver.executeScript('localStorage.setItem("tamrel.theme", "dark")');
    await tamrel.quit();
    // An empty configuration folder: the desktop's own GTK settings must not leak in.
    mkdirSync(path.join(scratch.path, "config"));
    tamrel = await openTamrel({ dataHome, env: { XDG_CONFIG_HOME: path.join(scratch.path, "config") } });
    try {
      assert.equal(await tamrel.driver.executeScript('return localStorage.getItem("tamrel.theme")'), "dark");
    } finally {
      await tamrel.quit();
    }
  } finally {
    scratch.remove();
  }
});

test("a failing setup step ends the program with its message", () => {
  const env = { ...process.env };
  delete env.HOME;
  delete env.XDG_DATA_HOME;
  const run = spawnSync(program, [], { env, encoding: "utf8", timeout: 30_000 });
  assert.equal(run.status, 101, run.stderr);
  assert.match(run.stderr, /Could not resolve the user data folder: unknown path/);
});
