// What the browser tests share: the settings run-browser.sh gives them, the
// browser they start, and steps that depend on each other.

import { test } from 'node:test';
import { chromium } from 'playwright-core';

// A setting of run-browser.sh's.
export const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set (run this through run-browser.sh)`);
    return value;
};

// Debian's chromium (or CHROMIUM), headless.
export async function launchBrowser() {
    return chromium.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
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
