// Boards in Korean and in German in a real browser: the list page, the
// signing form and a refused post speak the board's language, the list's
// dates in its order; screenshots of each page.
//
// run-browser.sh makes the boards of INKLY_LANGUAGE_BOARDS ("Board:code"
// pairs) with `inkly new`, sets their Language and gives each two articles
// (written on the 21st and 22nd of December 2026, at 9:30).

import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { axeViolations, describeViolations, env, launchBrowser, openPage } from './lib.mjs';

const baseUrl = env('INKLY_BASE_URL');
const shotsDir = env('INKLY_SHOTS_DIR');
const boards = Object.fromEntries(env('INKLY_LANGUAGE_BOARDS').split(' ').map((pair) => pair.split(':').reverse()));

// What each language shows: the list page's write button, the date line of
// article 2, a label of the list, the signing form's button and the page of a
// post without a name (the boards of `inkly new` ask for one).
const expected = {
    ko: {
        write: '글쓰기',
        date: '2026.12.22 ( 9:30)',
        label: '이름',
        sign: '남기기',
        refused: "'이름' 칸을 채워야 합니다.",
    },
    de: {
        write: 'Eintragen',
        date: '22.12.2026 ( 9:30)',
        label: 'Name',
        sign: 'Eintragen',
        refused: "Das Feld 'Name' muss ausgefüllt werden.",
    },
};

let browser;
let page;

async function screenshot(name) {
    await page.screenshot({ path: path.join(shotsDir, `language-${name}.png`), fullPage: true });
}

describe('boards in Korean and in German', () => {
    after(async () => {
        await browser?.close();
    });

    test('a browser opens', async () => {
        fs.mkdirSync(shotsDir, { recursive: true });
        browser = await launchBrowser();
        page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
    });

    for (const [language, want] of Object.entries(expected)) {
        test(`the ${language} board's list page, signing form and refused post`, async (t) => {
            const board = boards[language];
            if (!board) {
                t.skip(`no board in ${language}`);
                return;
            }
            const list = await page.goto(new URL(`InklyGuestbook.cgi?db=${board}`, baseUrl).href);
            assert.equal(list.status(), 200);
            const text = await page.locator('body').innerText();
            assert.ok(text.includes(want.date), `the date line ${want.date} in ${text}`);
            assert.ok(text.includes(want.label), `the label ${want.label}`);
            assert.equal(await page.locator(`img[alt="${want.write}"]`).count(), 1, 'the write button');
            // The page names its language, as a screen reader needs it.
            assert.equal(await page.evaluate(() => document.documentElement.lang), language, 'the list page\'s lang');
            const listViolations = await axeViolations(page);
            assert.equal(listViolations.length, 0, `the ${language} list page: axe reports\n${describeViolations(listViolations)}`);
            await screenshot(`${language}-list`);

            await page.locator(`img[alt="${want.write}"]`).click();
            await page.waitForLoadState();
            const button = page.locator('input[type=submit]');
            assert.equal((await button.getAttribute('value')).trim(), want.sign);
            assert.equal(await page.evaluate(() => document.documentElement.lang), language, 'the signing form\'s lang');
            const signingViolations = await axeViolations(page);
            assert.equal(signingViolations.length, 0, `the ${language} signing form: axe reports\n${describeViolations(signingViolations)}`);
            await screenshot(`${language}-write`);

            await page.locator('textarea[name=Text]').fill('hello');
            await button.click();
            await page.waitForLoadState();
            const refused = await page.locator('body').innerText();
            assert.ok(refused.includes(want.refused), `the refusal ${want.refused} in ${refused}`);
            assert.equal(await page.evaluate(() => document.documentElement.lang), language, 'the error page\'s lang');
            const errorViolations = await axeViolations(page);
            assert.equal(errorViolations.length, 0, `the ${language} error page: axe reports\n${describeViolations(errorViolations)}`);
            await screenshot(`${language}-refused`);
        });
    }
});
