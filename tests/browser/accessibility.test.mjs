// Every page of a board made by `inkly new`, checked by axe-core as a visitor
// with assistive technology meets them, at three screen sizes: a desktop
// (1280x800), a phone (390x844) and a small phone (360x740), both phones at
// three device pixels to the CSS pixel, with touch.  At each size a board of
// its own goes through its pages: the first contact, the admin form, the list
// page (first and second page), the signing form, the password prompt, the
// guard page, the held-articles page and an error page.  Any violation axe
// reports fails the test, in the light and the dark colour scheme; each page
// is also checked for what axe does not measure: the skip link leads to the
// WRITE link, focus is visible, icons are drawn at three times their size,
// and every link, button and field is at least 24x24 CSS pixels.
//
// run-browser.sh starts the web server, makes the boards (inkly new) and sets:
//   INKLY_BASE_URL     the installation's URL
//   INKLY_A11Y_BOARDS  the boards' names for the three sizes, by blanks
//   INKLY_SHOTS_DIR    where the screenshots go
//   CHROMIUM           the browser executable
//
// The steps of one size depend on each other: once one fails, the later
// ones of that size are skipped.

import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { axeViolations, describeViolations, env, launchBrowser, openPage, scenario } from './lib.mjs';

const baseUrl = env('INKLY_BASE_URL');
const shotsDir = env('INKLY_SHOTS_DIR');
const boards = env('INKLY_A11Y_BOARDS').split(/\s+/).filter(Boolean);
const password = 'AccessibleBoardPassword';

const sizes = [
    { name: 'desktop', viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1, isMobile: false, hasTouch: false },
    { name: 'phone', viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
    { name: 'small-phone', viewport: { width: 360, height: 740 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
];
assert.equal(boards.length, sizes.length, 'one board for each size');

const url = (query) => new URL(`InklyGuestbook.cgi?${query}`, baseUrl).href;

for (const [index, size] of sizes.entries()) {
    const board = boards[index];
    describe(`every page at ${size.name} size (${size.viewport.width}x${size.viewport.height})`, () => {
        let browser;
        let page;
        const checked = [];

        async function screenshot(name, scheme) {
            await page.screenshot({
                path: path.join(shotsDir, `a11y-${size.name}-${name}${scheme === 'dark' ? '-dark' : ''}.png`),
                fullPage: true,
            });
        }

        // axe on the page as it is, in both colour schemes, and the checks
        // axe leaves out.
        async function audit(name) {
            for (const scheme of ['light', 'dark']) {
                await page.emulateMedia({ colorScheme: scheme });
                const violations = await axeViolations(page);
                await screenshot(name, scheme);
                assert.equal(violations.length, 0, `${name} (${scheme}): axe reports\n${describeViolations(violations)}`);
            }
            // The dark scheme is honoured: the page's background is dark there.
            const background = async () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
            await page.emulateMedia({ colorScheme: 'dark' });
            const dark = await background();
            await page.emulateMedia({ colorScheme: 'light' });
            const light = await background();
            const lightness = (rgb) => rgb.match(/\d+/g).slice(0, 3).reduce((a, b) => a + Number(b), 0) / 3;
            assert.ok(lightness(dark) < 64 && lightness(light) > 192, `${name}: backgrounds ${light} / ${dark}`);

            const facts = await page.evaluate(() => {
                const visible = (e) => {
                    const r = e.getBoundingClientRect();
                    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden' &&
                        !e.closest('.guard-hp, .visually-hidden');
                };
                const small = [...document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea')]
                    .filter((e) => visible(e) && !e.classList.contains('skip'))
                    // (a link inside a visitor's comment is part of its sentence)
                    .filter((e) => !(e.tagName === 'A' && e.closest('td')?.previousElementSibling?.textContent.trim() === 'Comments'))
                    .map((e) => ({ e, r: e.getBoundingClientRect() }))
                    .filter(({ r }) => r.width < 24 - 0.01 || r.height < 24 - 0.01)
                    .map(({ e, r }) => `${e.outerHTML.slice(0, 80)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
                const blurry = [...document.querySelectorAll('img[src*="icon/"]:not([src$="line.gif"])')]
                    .filter((i) => i.naturalWidth < 3 * i.getBoundingClientRect().width - 0.5 ||
                        i.naturalHeight < 3 * i.getBoundingClientRect().height - 0.5)
                    .map((i) => `${i.getAttribute('src')} ${i.naturalWidth}x${i.naturalHeight} shown ` +
                        `${i.getBoundingClientRect().width}x${i.getBoundingClientRect().height}`);
                const unnamed = [...document.querySelectorAll('img')].filter((i) => !i.hasAttribute('alt'))
                    .map((i) => i.getAttribute('src'));
                return {
                    small, blurry, unnamed,
                    lang: document.documentElement.lang,
                    title: document.title,
                    h1: document.querySelectorAll('h1').length,
                    main: document.querySelectorAll('main').length,
                    wide: document.documentElement.scrollWidth > window.innerWidth,
                };
            });
            assert.deepEqual(facts.small, [], `${name}: targets under 24x24 CSS px`);
            assert.deepEqual(facts.blurry, [], `${name}: icons not drawn at three times their size`);
            assert.deepEqual(facts.unnamed, [], `${name}: images without alt text`);
            assert.equal(facts.lang, 'en', `${name}: lang`);
            assert.ok(facts.title.length > 0, `${name}: a title`);
            assert.equal(facts.h1, 1, `${name}: one h1`);
            assert.equal(facts.main, 1, `${name}: one main landmark`);
            assert.equal(facts.wide, false, `${name}: scrolls sideways`);
            // Focus can be seen: the first field or link focused by the
            // keyboard has an outline.
            await page.keyboard.press('Tab');
            const outline = await page.evaluate(() => {
                const e = document.activeElement;
                if (!e || e === document.body) return null;
                const s = getComputedStyle(e);
                return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
            });
            assert.ok(outline && outline.style !== 'none' && outline.width >= 2, `${name}: focus outline ${JSON.stringify(outline)}`);
            checked.push(name);
        }

        const step = scenario((name) => screenshot(name));

        async function load(action) {
            const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
            return response;
        }

        step('chromium starts', async () => {
            fs.mkdirSync(shotsDir, { recursive: true });
            browser = await launchBrowser();
            page = await openPage(browser, {
                viewport: size.viewport,
                deviceScaleFactor: size.deviceScaleFactor,
                isMobile: size.isMobile,
                hasTouch: size.hasTouch,
            });
        });

        after(async () => {
            await browser?.close();
        });

        step('the first contact', async () => {
            const response = await page.goto(url(`db=${board}`));
            assert.equal(response.status(), 200);
            assert.match(await page.locator('body').innerText(), /This is your first contact/);
            await audit('first-contact');
        });

        step('the admin form of the new board, which sets it up', async () => {
            await page.goto(url(`db=${board}&mode=admin`));
            // The new board's display settings have their rows.
            assert.equal(await page.locator('input[name=cLineBreaks][value=yes]').isChecked(), true);
            assert.equal(await page.locator('input[name=cShowAddress][value=no]').isChecked(), true);
            assert.equal(await page.locator('input[name=cShowEmail][value=no]').isChecked(), true);
            await audit('admin-form');
            // Filled in through the labels, as a screen reader user finds the fields.
            await page.getByLabel('New Password', { exact: true }).fill(password);
            await page.getByLabel('Re-enter Password', { exact: true }).fill(password);
            await page.getByLabel('Administrator Name', { exact: true }).fill('Board Keeper');
            await page.getByLabel('Administrator E-mail', { exact: true }).fill('keeper@example.com');
            await page.getByLabel('Articles per Page', { exact: true }).fill('2');
            // (no notice mail: the other browser test counts the mails)
            await page.getByLabel("No, don't do that", { exact: true }).check();
            const response = await load(() => page.getByRole('button', { name: 'Save', exact: true }).click());
            assert.equal(response.status(), 200);
        });

        // The guard a new board has: its waiting time and rate limit lowered
        // so that the test may sign at once and often.
        // A board made by `inkly new` keeps its owner signed in after the
        // first password: the prompt comes only until then.
        async function guardPage() {
            await page.goto(url(`db=${board}&mode=guard`));
            const prompt = page.getByRole('button', { name: 'Check out', exact: true });
            if (await prompt.count() > 0) {
                await page.getByLabel('Password', { exact: true }).fill(password);
                await load(() => prompt.click());
            }
            assert.match(await page.locator('main').innerText(), /Spam Guard/);
        }

        step('the password prompt and the guard page', async () => {
            await page.goto(url(`db=${board}&mode=guard`));
            await audit('password-prompt');
            await guardPage();
            await audit('guard-page');
            await page.getByLabel('MinSeconds', { exact: true }).fill('0');
            await page.getByLabel('RateLimit', { exact: true }).fill('off');
            await load(() => page.getByRole('button', { name: 'Save', exact: true }).click());
            assert.match(await page.locator('main').innerText(), /The settings were saved\./);
        });

        step('the signing form, signed three times', async () => {
            for (let i = 1; i <= 3; i += 1) {
                await page.goto(url(`db=${board}`));
                await load(() => page.getByRole('link', { name: 'Write', exact: true }).click());
                if (i === 1) await audit('signing-form');
                await page.getByLabel('Name', { exact: true }).fill(`Visitor ${i}`);
                await page.getByLabel('Email', { exact: true }).fill(`visitor${i}@example.org`);
                await page.getByRole('textbox', { name: 'Comments' }).fill(
                    `Hello number ${i}, see https://example.org/photos.\nA second line.`);
                const response = await load(() => page.locator('input[type=submit]').click());
                assert.equal(response.status(), 200);
                assert.match(await page.locator('main').innerText(), new RegExp(`Visitor ${i}`));
            }
        });

        step('the list page: the skip link leads to WRITE', async () => {
            await page.goto(url(`db=${board}`));
            const main = await page.locator('main').innerText();
            assert.match(main, /Visitor 3/);
            assert.doesNotMatch(main, /visitor3@example\.org/, 'no e-mail shown');
            // The comment's lines, and the link without the full stop.
            assert.equal(await page.locator('a[href="https://example.org/photos"]').count(), 2);
            assert.match(await page.locator('main').innerHTML(), /photos<\/a>\.<br>A second line\./);
            await audit('list');
            await page.goto(url(`db=${board}`));
            await page.keyboard.press('Tab');
            assert.equal(await page.evaluate(() => document.activeElement?.className), 'skip', 'the first tab stop');
            await page.keyboard.press('Enter');
            assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('href')),
                `InklyGuestbook.cgi?db=${board}&mode=write`, 'the skip link reaches WRITE');
        });

        step('the second list page, with UP and DOWN', async () => {
            await load(() => page.getByRole('link', { name: 'Down', exact: true }).click());
            assert.equal(await page.getByRole('link', { name: 'Up', exact: true }).getAttribute('href'),
                `InklyGuestbook.cgi?db=${board}&mode=list&Num=3`);
            await audit('list-second-page');
        });

        step('the held-articles page with an article waiting', async () => {
            await guardPage();
            await page.locator('input[name=gModerate][value=on]').check();
            await load(() => page.getByRole('button', { name: 'Save', exact: true }).click());
            assert.match(await page.locator('main').innerText(), /The settings were saved\./);
            // A visitor signs the moderated board.
            const visitor = await page.context().newPage();
            await visitor.goto(url(`db=${board}&mode=write`));
            await visitor.getByLabel('Name', { exact: true }).fill('Held Visitor');
            await visitor.getByRole('textbox', { name: 'Comments' }).fill('Waiting for approval.');
            await Promise.all([visitor.waitForNavigation({ waitUntil: 'load' }), visitor.locator('input[type=submit]').click()]);
            await visitor.close();
            await load(() => page.getByRole('button', { name: 'Held articles', exact: true }).click());
            assert.match(await page.locator('main').innerText(), /Held Visitor/);
            await audit('held-page');
        });

        step('an error page', async () => {
            const response = await page.goto(url(`db=${board}&mode=nosuchmode`));
            assert.ok(response.status() >= 400, `status ${response.status()}`);
            await audit('error-page');
        });

        step('every page was checked', async () => {
            assert.deepEqual(checked, ['first-contact', 'admin-form', 'password-prompt', 'guard-page', 'signing-form',
                'list', 'list-second-page', 'held-page', 'error-page']);
        });
    });
}
