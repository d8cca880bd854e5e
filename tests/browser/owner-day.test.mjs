// The owner's day in a real browser, on a desktop and on a phone screen: a
// visitor posts to a moderated board and is told the entry waits; the owner
// opens the notice mail's Approve link, confirms, signs in once, deletes two
// articles without typing the password again, replies to one and signs out.
//
// run-browser.sh makes the boards of INKLY_OWNER_BOARDS with `inkly new`
// (sign-in and mail links on), moderated, with an owner's address, a
// password and three articles, and serves them with INKLY_SITE_URL set.

import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, launchBrowser, openPage, scenario } from './lib.mjs';

const baseUrl = env('INKLY_BASE_URL');
const shotsDir = env('INKLY_SHOTS_DIR');
const mailDir = env('INKLY_MAIL_DIR');
const [desktopBoard, phoneBoard] = env('INKLY_OWNER_BOARDS').split(' ');
const password = 'CorrectHorseBatteryStaple';

const mails = () => (fs.existsSync(mailDir) ? fs.readdirSync(mailDir).filter((f) => f.endsWith('.eml')).sort() : []);

let browser;
after(async () => {
    await browser?.close();
});

function ownersDay(label, board, viewport) {
    const listUrl = new URL(`InklyGuestbook.cgi?db=${board}`, baseUrl).href;
    let page;
    let shot = 0;
    const screenshot = async (name) => {
        shot += 1;
        await page.screenshot({ path: path.join(shotsDir, `owner-${label}-${String(shot).padStart(2, '0')}-${name}.png`), fullPage: true });
    };
    const step = scenario(screenshot);
    const load = async (action, status = 200) => {
        const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
        assert.equal(response?.status(), status, `status of ${response?.url()}`);
        return response;
    };
    const text = () => page.locator('body').innerText();
    const shown = () => page.evaluate(() => [...document.querySelectorAll('table[id^="a"]')].map((t) => Number(t.id.slice(1))));

    describe(`the owner's day (${label})`, () => {
        step('a browser opens', async () => {
            fs.mkdirSync(shotsDir, { recursive: true });
            browser ??= await launchBrowser();
            page = await openPage(browser, viewport);
        });

        let mailCount = 0;
        step('a visitor posts and is told the entry waits for the owner', async () => {
            mailCount = mails().length;
            await page.goto(listUrl);
            await load(() => page.locator(`a[href$="?db=${board}&mode=write"]`).click());
            await page.fill('input[name=Name]', 'Visitor');
            await page.fill('textarea[name=Text]', 'A note for the owner');
            // (the guard refuses a form signed faster than a person would)
            await page.waitForTimeout(3500);
            await load(() => page.locator('input[type=submit], button[type=submit]').first().click());
            assert.match(await text(), /waits for approval by the owner/);
            assert.deepEqual(await shown(), [3, 2, 1], 'the held entry is not listed yet');
            await screenshot('waiting');
        });

        let approveLink;
        step("the owner opens the mail's Approve link and confirms", async () => {
            for (let i = 0; i < 100 && mails().length <= mailCount; i++) await page.waitForTimeout(100);
            const mail = fs.readFileSync(path.join(mailDir, mails().at(-1)), 'utf8');
            approveLink = mail.match(/^Approve\s+: (\S+)$/m)?.[1];
            assert.ok(approveLink, `an Approve link in the mail:\n${mail}`);
            await page.goto(approveLink);
            assert.match(await text(), /Approve this article\?/);
            assert.match(await text(), /A note for the owner/);
            await screenshot('approve-question');
            await load(() => page.getByRole('button', { name: 'Approve', exact: true }).click());
            assert.match(await text(), /Article 4 was approved\./);
            assert.equal((await shown())[0], 4);
            await screenshot('approved');
            // The link is used up.
            const again = await page.goto(approveLink);
            assert.equal(again.status(), 404);
        });

        step('the owner signs in once', async () => {
            await page.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
            await page.fill('input[type=password][name=password]', password);
            await load(() => page.getByRole('button', { name: 'Check out', exact: true }).click());
            assert.match(await text(), /Admin Configuration/);
            assert.equal(await page.getByRole('button', { name: 'Sign out', exact: true }).count(), 1);
            await screenshot('signed-in');
        });

        step('deletes two articles without typing the password again', async () => {
            for (const n of [1, 2]) {
                await page.goto(listUrl);
                await load(() => page.locator(`a[href$="mode=delete&Num=${n}"]`).click());
                assert.match(await text(), /Delete this article\?/);
                assert.equal(await page.locator('input[type=password]').count(), 0, 'no password asked');
                await screenshot(`delete-${n}-question`);
                await load(() => page.getByRole('button', { name: 'Delete', exact: true }).click());
                assert.ok(!(await shown()).includes(n), `article ${n} is gone`);
            }
            assert.deepEqual(await shown(), [4, 3]);
            await screenshot('deleted-two');
        });

        step('replies to one', async () => {
            await page.goto(listUrl);
            await load(() => page.locator(`a[href$="mode=reply&Num=3"]`).click());
            await page.fill('textarea[name=reply]', 'Thank you for writing!');
            await screenshot('reply-form');
            await load(() => page.getByRole('button', { name: 'Save reply', exact: true }).click());
            assert.match(await text(), /The reply to article 3 was saved\./);
            assert.match(await page.locator('#a3').innerText(), /Thank you for writing!/);
            await screenshot('replied');
        });

        step('signs out, and the pages behind the password ask for it again', async () => {
            await page.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
            await load(() => page.getByRole('button', { name: 'Sign out', exact: true }).click());
            await page.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
            assert.equal(await page.locator('input[type=password][name=password]').count(), 1, 'the prompt again');
            await screenshot('signed-out');
            // The reply stays for every visitor.
            await page.goto(listUrl);
            assert.match(await page.locator('#a3').innerText(), /Thank you for writing!/);
        });
    });
}

ownersDay('desktop', desktopBoard, { viewport: { width: 1280, height: 800 } });
ownersDay('phone', phoneBoard, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
