// What the browser tests share: the settings run-browser.sh gives them, the
// browser they start, and steps that depend on each other.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { chromium } from 'playwright-core';

// A setting of run-browser.sh's.
export const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set (run this through run-browser.sh)`);
    return value;
};

// The browser: CHROMIUM, else the chromium on PATH, else Debian's.
export function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir || '.', 'chromium');
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {
            // not here
        }
    }
    return '/usr/bin/chromium';
}
// Its switches: headless, and nothing of its own on the network.
export const browserArgs = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'];

// The browser, headless.
export async function launchBrowser() {
    return chromium.launch({ executablePath: chromiumPath(), headless: true, args: browserArgs });
}
// A page in a context of `options` (a viewport, a phone's scale and touch)
// with a 15 s default timeout.
export async function openPage(browser, options) {
    const ctx = await browser.newContext(options);
    ctx.setDefaultTimeout(15000);
    return ctx.newPage();
}

// Steps of one scenario: once one fails, the later ones are skipped, and
// `onFailure(name)` (a screenshot, say) runs for the one that failed.
export function scenario(onFailure) {
    let failed = null;
    return (name, body) =>
        test(name, async (t) => {
            if (failed) {
                t.skip(`an earlier step failed: ${failed}`);
                return;
            }
            try {
                await body();
            } catch (err) {
                failed = name;
                try {
                    await onFailure(`FAILED-${name.replace(/[^A-Za-z0-9]+/g, '-')}`);
                } catch {
                    // the page may be gone
                }
                throw err;
            }
        });
}

// axe-core's violations on the page as it is now (axe put into the page at
// its first use), and the same as text for a failure message: one line a
// violation and node.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
        await page.addScriptTag({ content: axeSource });
    }
    const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    return results.violations;
}
export function describeViolations(violations) {
    return violations
        .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${v.help}\n    at ${n.target.join(' ')}\n    ${n.failureSummary?.replace(/\n/g, '\n    ')}`))
        .join('\n');
}
