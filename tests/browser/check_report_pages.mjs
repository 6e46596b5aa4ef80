// Opens each page report_page_fixtures writes in Debian's chromium
// (headless, a fresh profile) and checks what a supervisor would see:
// every chart draws marks, the header shows the fixture's figures, bars sum
// to the units they count, limits are drawn where the fixture has them and
// at their values, nothing is fetched, nothing is logged as an error, a name
// that is markup stays text, a Chinese page shows no English beside the
// data, and a live page reloads into the file rewritten under it.
//
//   node check_report_pages.mjs --fixtures PROGRAM --work FOLDER
//   node check_report_pages.mjs --fixtures PROGRAM --work FOLDER --screenshots DIR
//   node check_report_pages.mjs --fixtures PROGRAM --work FOLDER --bench
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const fixtures = option("--fixtures");
const work = option("--work");
const screenshots = option("--screenshots");
const bench = process.argv.includes("--bench");
if (!fixtures || !work) {
  console.error("usage: check_report_pages.mjs --fixtures PROGRAM --work FOLDER [--screenshots DIR | --bench]");
  process.exit(2);
}

let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch (error) {
  console.error(`puppeteer-core is not installed beside ${process.argv[1]}: run "npm ci --ignore-scripts" ` +
    `in ${path.dirname(process.argv[1])} (scripts/test does) (${error.message})`);
  process.exit(1);
}

function chromiumOnPath() {
  for (const folder of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(folder, "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  console.error("chromium is not on PATH: install Debian's package chromium (scripts/test does)");
  process.exit(1);
}

// ---- Checks ---------------------------------------------------------------------

const failures = [];
function check(condition, what) {
  if (!condition)
    failures.push(what);
  return condition;
}
function near(actual, expected, tolerance) {
  return Math.abs(actual - expected) <= tolerance;
}

// Each drawn mark of each view, from the library's scenegraph, with its
// datum and its place in the view.
async function collectCharts(page) {
  return page.evaluate(() => {
    const out = {};
    for (const [id, view] of Object.entries(window.reportViews)) {
      const marks = [];
      const walk = (mark, dx, dy) => {
        for (const item of mark.items || []) {
          if (mark.marktype === "group") {
            for (const child of item.items || [])
              walk(child, dx + (item.x || 0), dy + (item.y || 0));
          } else if (mark.role === "mark") {
            marks.push({ type: mark.marktype, name: mark.name, datum: item.datum, x: dx + (item.x || 0),
              y: dy + (item.y || 0), x2: item.x2, width: item.width, height: item.height });
          }
        }
      };
      walk(view.scenegraph().root, 0, 0);
      // The plot's origin: where the scales' range starts inside the view.
      const origin = view.scenegraph().root.items[0];
      const scale = (name, value) => { try { return view.scale(name)(value); } catch { return null; } };
      const limitsAt = marks.filter((m) => m.type === "rule" && m.datum && "limit" in m.datum)
        .map((m) => ({ limit: m.datum.limit, value: m.datum.value, x: m.x, y: m.y,
                       sx: scale("x", m.datum.value), sy: scale("y", m.datum.value) }));
      const rulesAt = marks.filter((m) => m.type === "rule" && m.datum && m.datum.kind === "percentile")
        .map((m) => ({ value: m.datum.value, x: m.x, sx: scale("x", m.datum.value) }));
      out[id] = {
        marks: marks.length,
        svgMarks: document.querySelectorAll(`#${id} svg .mark-rect path, #${id} svg .mark-line path, ` +
          `#${id} svg .mark-symbol path, #${id} svg .mark-rule line`).length,
        bars: marks.filter((m) => m.type === "rect" && m.datum).map((m) => m.datum),
        limitsAt, rulesAt,
        originX: origin ? origin.x || 0 : 0, originY: origin ? origin.y || 0 : 0,
      };
    }
    return out;
  });
}

// The page's visible texts: every text node of the body outside scripts
// and styles, the charts' SVG texts included.
async function visibleTexts(page) {
  return page.evaluate(() => {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest("script, style"))
        continue;
      const text = node.textContent.trim();
      if (text)
        texts.push(text);
    }
    texts.push(document.title);
    return texts;
  });
}

async function headerFigures(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll("dl.figures [data-figure]")]
    .map((f) => [f.dataset.figure, f.querySelector(".value").textContent])));
}

function figureNumber(text) {
  const share = text.endsWith("%");
  const value = Number.parseFloat(text);
  return share ? value / 100 : value;
}

async function open(browser, file, expected) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1366, height: 900 });
  const url = pathToFileURL(file).href;
  const requests = [];
  const errors = [];
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    if (request.url() === url) {
      request.continue();
    } else {
      requests.push(request.url());
      request.abort();
    }
  });
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warn")
      errors.push(`${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  const started = performance.now();
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.documentElement.dataset.drawn === "true", { timeout: 120000 });
  const drawnMs = performance.now() - started;
  return { page, requests, errors, drawnMs, url };
}

async function checkPage(browser, folder, expected) {
  const file = path.join(folder, expected.file);
  const what = (text) => `${expected.file}: ${text}`;
  const { page, requests, errors } = await open(browser, file, expected);

  check(requests.length === 0, what(`fetched ${requests.join(", ")}`));
  check(errors.length === 0, what(`logged ${errors.join(" | ")}`));
  check(await page.evaluate(() => window.injected === undefined), what("a name's markup ran as script"));

  // The header's figures, as numbers, against the fixture's.
  const shown = await headerFigures(page);
  for (const [key, value] of Object.entries(expected.header)) {
    if (!check(key in shown, what(`the header has no ${key}`)))
      continue;
    if (value === null) {
      check(shown[key] === "-", what(`${key} is "${shown[key]}", not "-"`));
    } else {
      const tolerance = key.includes("yield") ? 0.0005 : key === "units_per_hour" ? 0.05 + 1e-9 : 0;
      check(near(figureNumber(shown[key]), value, tolerance), what(`${key} shows "${shown[key]}", the fixture has ${value}`));
    }
  }
  check(Object.keys(shown).length === Object.keys(expected.header).length,
    what(`the header shows ${Object.keys(shown).join(", ")}`));

  // The range, its two ends in UTC.
  const range = await page.evaluate(() => document.querySelector('[data-figure="range"]').textContent);
  const ends = range.match(/\d{4}-\d\d-\d\d \d\d:\d\d/g) || [];
  check(JSON.stringify(ends) === JSON.stringify(expected.range), what(`shows the range "${range}", not ${expected.range.join(" to ")}`));

  // Every chart drawn, with marks, its bars summing to what they count.
  const charts = await collectCharts(page);
  const ids = expected.charts.map((c) => c.id);
  check(JSON.stringify(Object.keys(charts).sort()) === JSON.stringify([...ids].sort()),
    what(`drew charts ${Object.keys(charts).join(", ")}, expected ${ids.join(", ")}`));
  for (const chart of expected.charts) {
    const drawn = charts[chart.id];
    if (!check(drawn, what(`${chart.id} is not drawn`)))
      continue;
    check(drawn.marks > 0 && drawn.svgMarks > 0, what(`${chart.id} drew ${drawn.marks} marks, ${drawn.svgMarks} in its SVG`));
    if (chart.barField) {
      const sum = drawn.bars.reduce((s, datum) => s + (datum[chart.barField] || 0), 0);
      check(sum === chart.barSum, what(`${chart.id}'s bars sum to ${sum}, not ${chart.barSum}`));
    }
    if (chart.rules) {
      for (const value of chart.rules) {
        const rule = drawn.rulesAt.find((r) => near(r.value, value, 1e-9));
        check(rule && near(rule.x - drawn.originX, rule.sx, 0.5), what(`${chart.id} has no rule at ${value} s`));
      }
    }
    if (chart.limits) {
      check(drawn.limitsAt.length === chart.limits.length,
        what(`${chart.id} draws ${drawn.limitsAt.length} limits, the fixture has ${chart.limits.length}`));
      for (const limit of chart.limits) {
        const rule = drawn.limitsAt.find((r) => r.limit === limit.limit);
        if (!check(rule, what(`${chart.id} draws no ${limit.limit} limit`)))
          continue;
        check(near(rule.value, limit.value, 1e-9), what(`${chart.id}'s ${limit.limit} limit is at ${rule.value}`));
        const at = chart.limitAxis === "x" ? rule.x - drawn.originX : rule.y - drawn.originY;
        const want = chart.limitAxis === "x" ? rule.sx : rule.sy;
        check(want !== null && near(at, want, 0.5), what(`${chart.id}'s ${limit.limit} limit is drawn at ${at}, its value at ${want}`));
      }
    }
  }

  // The stations' table against the fixture's rows.
  const rows = await page.evaluate(() => [...document.querySelectorAll("#stations tbody tr")]
    .map((tr) => [...tr.cells].map((td) => td.textContent)));
  check(rows.length === expected.stations.length, what(`the stations' table has ${rows.length} rows`));
  expected.stations.forEach((station, i) => {
    const row = rows[i] || [];
    check(row[0] === station.station, what(`station row ${i} is "${row[0]}", not "${station.station}"`));
    check(Number(row[1]) === station.units, what(`${station.station} shows ${row[1]} units, not ${station.units}`));
    check(near(figureNumber(row[2] || ""), station.yield, 0.0005), what(`${station.station}'s yield shows ${row[2]}`));
  });

  // The measurements' figures and their names, as text.
  const measurements = await page.evaluate(() => [...document.querySelectorAll(".measurement")].map((m) => ({
    title: m.querySelector("h3").textContent,
    mean: m.querySelector('[data-figure="mean"]').textContent,
    cpk: m.querySelector('[data-figure="cpk"]').textContent,
  })));
  check(measurements.length === expected.measurements.length, what(`shows ${measurements.length} measurements`));
  expected.measurements.forEach((m, i) => {
    const shownM = measurements[i];
    if (!check(shownM, what(`measurement ${m.name} is missing`)))
      return;
    check(shownM.title.startsWith(m.name), what(`measurement ${i} is titled "${shownM.title}", not ${m.name}`));
    const mean = Number.parseFloat(shownM.mean.split(/[:：]\s*/).pop());
    check(near(mean, m.mean, Math.abs(m.mean) * 1e-5), what(`${m.name}'s mean shows "${shownM.mean}", the fixture has ${m.mean}`));
    const cpk = shownM.cpk.split(/[:：]\s*/).pop();
    check(m.cpk === null ? cpk === "-" : near(Number.parseFloat(cpk), m.cpk, 0.005), what(`${m.name}'s Cpk shows "${shownM.cpk}"`));
  });

  // A Chinese page: each run of Latin letters it shows is part of the data.
  if (expected.language === "zh_CN") {
    const texts = await visibleTexts(page);
    const data = expected.dataTexts.filter((t) => t);
    const english = [];
    for (const text of texts)
      for (const word of text.match(/[A-Za-z]+/g) || [])
        if (!data.some((d) => d.includes(word)))
          english.push(`"${word}" in "${text}"`);
    check(english.length === 0, what(`shows English outside the data: ${english.join(", ")}`));
    check(texts.some((t) => /[\u4e00-\u9fff]/.test(t)), what("shows no Chinese text"));
  }

  // The live page: it asks to reload, and a rewrite under it is what it then shows.
  if (expected.reload > 0) {
    const refresh = await page.evaluate(() => document.querySelector('meta[http-equiv="refresh"]')?.content);
    check(refresh === String(expected.reload), what(`reloads every "${refresh}", not ${expected.reload}`));
    const reloaded = page.waitForNavigation({ waitUntil: "load", timeout: 120000 });
    execFileSync(fixtures, ["--rewrite", file, "321"]);
    await reloaded;
    await page.waitForFunction(() => document.documentElement.dataset.drawn === "true", { timeout: 120000 });
    const after = await headerFigures(page);
    check(after.units === "321", what(`after the rewrite the page shows ${after.units} units, not 321`));
  } else {
    check(await page.evaluate(() => !document.querySelector('meta[http-equiv="refresh"]')), what("reloads itself"));
  }
  await page.close();
}

// ---- Run --------------------------------------------------------------------------

fs.mkdirSync(work, { recursive: true });
const folder = fs.mkdtempSync(path.join(work, "pages-"));
execFileSync(fixtures, bench ? [folder, "--million"] : [folder], { stdio: "inherit" });
const expectedPages = JSON.parse(fs.readFileSync(path.join(folder, "expected.json"), "utf8"));
const profile = fs.mkdtempSync(path.join(work, "profile-"));

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
if (process.getuid?.() === 0)
  args.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: chromiumOnPath(), args, headless: true, pipe: true,
  protocolTimeout: 180000 });
let status = 0;
try {
  if (screenshots) {
    fs.mkdirSync(screenshots, { recursive: true });
    for (const [file, name] of [["shift-en.html", "report-en.png"], ["shift-zh_CN.html", "report-zh_CN.png"]]) {
      const { page } = await open(browser, path.join(folder, file));
      await page.screenshot({ path: path.join(screenshots, name) });
      await page.screenshot({ path: path.join(screenshots, name.replace(".png", "-full.png")), fullPage: true });
      await page.close();
    }
  } else if (bench) {
    for (const expected of expectedPages) {
      const file = path.join(folder, expected.file);
      const times = [];
      for (let i = 0; i < 5; ++i) {
        const { page, drawnMs } = await open(browser, file);
        times.push(drawnMs);
        await page.close();
      }
      times.sort((a, b) => a - b);
      console.log(`${expected.file}: ${fs.statSync(file).size} bytes, ${expected.header.units} units, ` +
        `opened and drawn in ${times[2].toFixed(0)} ms (median of 5; ${times[0].toFixed(0)} to ${times[4].toFixed(0)} ms)`);
    }
  } else {
    for (const expected of expectedPages)
      await checkPage(browser, folder, expected);
    for (const failure of failures)
      console.error(`FAIL ${failure}`);
    console.log(`${expectedPages.length} pages checked, ${failures.length} failures`);
    status = failures.length ? 1 : 0;
  }
} catch (error) {
  console.error(`FAIL ${error.stack || error}`);
  status = 1;
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
if (status === 0)
  fs.rmSync(folder, { recursive: true, force: true });
process.exit(status);
