// The guestbook in a real browser, used the way a person uses it: a new board
// is set up through the first-contact page and the admin form, signed through
// the signing form with non-ASCII text, read back on the list page and in the
// notice mail, and the article is deleted through the password prompt (after
// one wrong password).  The board's password is long, and a wrong one that
// shares its first eight characters is refused.
//
// run-browser.sh starts the web server and sets:
//   INKLY_BASE_URL     e.g. http://127.0.0.1:40123/   (the installation's URL)
//   INKLY_INSTALL_DIR  the installation folder (data/Guest1 inside it)
//   INKLY_MAIL_DIR     where the mail stand-in stores <n>.eml
//   INKLY_SHOTS_DIR    where the screenshots go
//   CHROMIUM           the browser executable (default: chromium on PATH)
//
// The steps depend on each other: once one fails, the later ones are skipped.

import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { browserArgs, chromiumPath, env, launchBrowser, openPage, scenario } from './lib.mjs';

const baseUrl = env('INKLY_BASE_URL');
const installDir = env('INKLY_INSTALL_DIR');
const mailDir = env('INKLY_MAIL_DIR');
const shotsDir = env('INKLY_SHOTS_DIR');
const board = 'Guest1';
const boardDir = path.join(installDir, 'data', board);
const startUrl = new URL(`InklyGuestbook.cgi?db=${board}`, baseUrl).href;

// A long password: every character counts (the first eight alone open nothing).
const password = 'CorrectHorseBatteryStaple';
const wrongPassword = 'CorrectHxyz';
const adminEmail = 'admin@example.com';
const adminName = 'Board Keeper';
// Latin with diacritics, Hangul, and (in the text) a non-BMP emoji and a
// Cyrillic line: every UTF-8 sequence length from 2 to 4 bytes.
const visitorName = 'Jürgen 김철수';
const visitorLines = ['Grüße aus Köln!', '방명록에 글을 남깁니다.', 'Привет 👋 and a tab\there'];
const visitorText = visitorLines.join('\n');

const mails = () =>
    fs.existsSync(mailDir) ? fs.readdirSync(mailDir).filter((f) => f.endsWith('.eml')).sort() : [];
const articleFile = (n) => path.join(boardDir, `${n}.dat`);

let context;
let page;
let userDataDir;
let shot = 0;
// Responses of 400 and more for anything the pages load (icons, the pages
// themselves); the browser's own favicon request is not the pages' doing.
const badResponses = [];
// The error pages the steps asked for, with their statuses (as badResponses
// names them).
const expectedErrors = new Set();
// Every dialog a page opened (alert, confirm): none is expected.
const dialogs = [];

async function screenshot(name) {
    shot += 1;
    const file = path.join(shotsDir, `${String(shot).padStart(2, '0')}-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
}

// The text a person sees in the page body, without the markup.
const bodyText = () => page.locator('body').innerText();

// Every image on the page was loaded and decoded (a broken icon has no size).
async function assertImagesLoaded() {
    const images = await page.locator('img').evaluateAll((imgs) =>
        imgs.map((img) => ({ src: img.getAttribute('src'), ok: img.complete && img.naturalWidth > 0 })),
    );
    assert.ok(images.length > 0, 'the page shows icons');
    const broken = images.filter((i) => !i.ok).map((i) => i.src);
    assert.deepEqual(broken, [], 'icons that did not load');
}

// One scenario step; skipped once an earlier step failed (a screenshot of
// the page for the one that failed).
const step = scenario(async (name) => {
    if (page) await screenshot(name);
});

// Clicks something that loads a new page and returns that page's response,
// which must have the HTTP status `status`.
async function clickAndLoad(locator, status = 200) {
    const [response] = await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        locator.click(),
    ]);
    assert.ok(response, 'the click loaded a page');
    assert.equal(response.status(), status, `status of ${response.url()}`);
    if (status >= 400) expectedErrors.add(`${status} ${response.url()}`);
    return response;
}

describe('a new board in the browser: set up, sign, read the mail, delete', () => {
    step('chromium starts', async () => {
        fs.mkdirSync(shotsDir, { recursive: true });
        userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'inkly-chromium-'));
        context = await chromium.launchPersistentContext(userDataDir, {
            executablePath: chromiumPath(),
            headless: true,
            args: [...browserArgs, '--disable-quic', '--disable-component-update', '--disable-sync'],
            viewport: { width: 1024, height: 768 },
        });
        context.setDefaultTimeout(15000);
        page = context.pages()[0] ?? (await context.newPage());
        page.on('response', (r) => {
            if (r.status() >= 400 && !new URL(r.url()).pathname.endsWith('/favicon.ico')) {
                badResponses.push(`${r.status()} ${r.url()}`);
            }
        });
        page.on('dialog', (d) => {
            dialogs.push(d.message());
            d.dismiss();
        });
    });

    after(async () => {
        await context?.close();
        if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    });

    step('the first visit shows the first-contact page', async () => {
        const response = await page.goto(startUrl);
        assert.equal(response.status(), 200);
        const text = await bodyText();
        assert.match(text, /Welcome to the InklyWorld\./);
        assert.match(text, /This is your first contact, so you must set some configurations\./);
        await screenshot('first-contact');
        assert.equal(fs.existsSync(path.join(boardDir, 'db.conf')), false, 'no db.conf before set-up');
    });

    step('its Admin link opens the admin form of the new board', async () => {
        await clickAndLoad(page.getByRole('link', { name: 'Admin', exact: true }));
        assert.match(page.url(), /[?&]mode=admin(&|$)/);
        assert.match(await bodyText(), /'InklyGuestbook' Admin Configuration/);
        // A board without a password shows the form to anyone, with no token.
        assert.equal(await page.locator('input[type=hidden][name=password]').count(), 0);
        assert.equal(await page.locator('input[type=hidden][name=db]').getAttribute('value'), board);
        await screenshot('admin-form');
    });

    step('saving the admin form sets the board up and shows the list page', async () => {
        for (const name of ['cPassword', 'cPassword2']) {
            assert.equal(await page.locator(`input[name=${name}]`).getAttribute('maxlength'), '128');
        }
        await page.fill('input[name=cPassword]', password);
        await page.fill('input[name=cPassword2]', password);
        await page.fill('input[name=cAdminName]', adminName);
        await page.fill('input[name=cAdminEmail]', adminEmail);
        await clickAndLoad(page.getByRole('button', { name: 'Save', exact: true }));

        const text = await bodyText();
        assert.doesNotMatch(text, /Error !!!/);
        assert.match(text, /Access : 1\b/, 'the first list page counts the first access');
        assert.equal(await page.locator('a[href*="mode=delete"]').count(), 0, 'no article yet');
        await assertImagesLoaded();
        await screenshot('list-after-setup');

        const conf = fs.readFileSync(path.join(boardDir, 'db.conf'), 'utf8');
        assert.match(conf, new RegExp(`^AdminEmail=${adminEmail.replace(/\./g, '\\.')}$`, 'm'));
        assert.match(conf, /^Password=\$y\$[./0-9A-Za-z]+\$[./0-9A-Za-z]+\$[./0-9A-Za-z]{43}$/m,
            'the password is stored as its yescrypt hash (the default)');
        assert.ok(!conf.includes(password), 'the password itself is not stored');
    });

    step('the write icon opens the signing form', async () => {
        await clickAndLoad(page.locator(`a[href$="?db=${board}&mode=write"]`));
        assert.ok(await page.locator('input[name=Name]').isVisible());
        assert.ok(await page.locator('textarea[name=Text]').isVisible());
        await page.fill('input[name=Name]', visitorName);
        await page.fill('textarea[name=Text]', visitorText);
        await assertImagesLoaded();
        await screenshot('signing-form');
    });

    step('signing shows the article with the same text on the list page', async () => {
        await clickAndLoad(page.locator('input[type=submit][value="    Sign    "]'));
        const text = await bodyText();
        assert.doesNotMatch(text, /Error !!!/);
        assert.match(text, /Access : 2\b/);

        const article = page.locator('table', { has: page.locator('a[href$="mode=delete&Num=1"]') });
        assert.equal(await article.count(), 1, 'one article block, number 1');
        // label -> the value cell's text, for the rows of the article block
        const rows = Object.fromEntries(
            await article.locator('tr').evaluateAll((trs) =>
                trs
                    .filter((tr) => tr.cells.length === 2)
                    .map((tr) => [tr.cells[0].textContent.trim(), tr.cells[1].textContent]),
            ),
        );
        assert.equal(rows.Name?.trim(), visitorName);
        // The article keeps the comment's lines; the list page shows them
        // joined by blanks.
        assert.equal(rows.Comments?.trim(), visitorLines.join(' '));
        await assertImagesLoaded();
        await screenshot('list-with-article');

        const stored = fs.readFileSync(articleFile(1));
        assert.ok(stored.includes(Buffer.from(`query-name=${visitorName}\n`, 'utf8')), 'the name in UTF-8');
        visitorLines.forEach((line, i) => {
            const key = Buffer.from(`query-text${i + 1}=${line}`, 'utf8');
            assert.ok(stored.includes(key), `comment line ${i + 1} in UTF-8`);
        });
    });

    step('the notice mail went to the administrator with the UTF-8 text', async () => {
        const files = mails();
        assert.equal(files.length, 1, `one mail in ${mailDir}`);
        const mail = fs.readFileSync(path.join(mailDir, files[0]));
        const headerEnd = mail.indexOf('\n\n') >= 0 ? mail.indexOf('\n\n') : mail.indexOf('\r\n\r\n');
        assert.ok(headerEnd > 0, 'the mail has a header block');
        const header = mail.subarray(0, headerEnd).toString('latin1');
        assert.match(header, /^To: admin@example\.com\r?$/m);
        assert.match(header, /charset=UTF-8/i, 'the mail declares its character set');
        assert.ok(mail.includes(Buffer.from(visitorName, 'utf8')), 'the name, as UTF-8 bytes');
        for (const line of visitorLines) {
            assert.ok(mail.includes(Buffer.from(line, 'utf8')), `the text line ${JSON.stringify(line)}, as UTF-8 bytes`);
        }
    });

    step('the delete icon asks for the password', async () => {
        await clickAndLoad(page.locator('a[href$="mode=delete&Num=1"]'));
        const text = await bodyText();
        assert.match(text, /Access Mode\s+delete/);
        assert.match(text, /Handling Number\s+1\b/);
        await screenshot('delete-prompt');
    });

    step('a wrong password gives the error page and deletes nothing', async () => {
        assert.equal(await page.locator('input[type=password][name=password]').getAttribute('maxlength'), '128');
        // The long password's first eight characters and another ending.
        await page.fill('input[type=password][name=password]', wrongPassword);
        await clickAndLoad(page.getByRole('button', { name: 'Check out', exact: true }), 403);
        assert.match(await bodyText(), /The password is incorrect\./);
        await screenshot('wrong-password');
        assert.ok(fs.existsSync(articleFile(1)), '1.dat is still there');
    });

    step('Back, then the right password, deletes the article', async () => {
        await Promise.all([
            page.waitForNavigation({ waitUntil: 'load' }),
            page.getByRole('link', { name: 'Back', exact: true }).click(),
        ]);
        assert.match(await bodyText(), /Handling Number\s+1\b/, 'back on the password prompt');
        await page.fill('input[type=password][name=password]', password);
        await clickAndLoad(page.getByRole('button', { name: 'Check out', exact: true }));

        const text = await bodyText();
        assert.doesNotMatch(text, /Error !!!/);
        assert.match(text, /Access : \d+/);
        assert.equal(await page.locator('a[href*="mode=delete"]').count(), 0, 'no article left');
        assert.ok(!text.includes(visitorName), 'the name is gone from the page');
        await screenshot('list-after-delete');
        assert.equal(fs.existsSync(articleFile(1)), false, 'data/Guest1/1.dat is gone');
        assert.equal(mails().length, 1, 'deleting sends no mail');
    });

    // The spam guard: switched on through its page (with MinSeconds low, so
    // that the test need not wait long), then the board is signed the way a
    // person does it, and a script that posts directly is refused.
    const minSeconds = 1;
    const articleNames = () => fs.readdirSync(boardDir).filter((f) => f.endsWith('.dat')).sort();

    step('the guard page behind the password guards the board', async () => {
        await page.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=guard`, baseUrl).href);
        assert.match(await bodyText(), /Access Mode\s+guard/);
        await page.fill('input[type=password][name=password]', password);
        await clickAndLoad(page.getByRole('button', { name: 'Check out', exact: true }));
        const text = await bodyText();
        assert.match(text, /'InklyGuestbook' Spam Guard/);
        assert.match(text, /This board has no guard yet/);
        assert.notEqual(await page.locator('input[type=hidden][name=password]').first().getAttribute('value'), password,
            'the page carries a token, not the password');
        await page.fill('input[name=gMinSeconds]', String(minSeconds));
        await screenshot('guard-page');
        await clickAndLoad(page.getByRole('button', { name: 'Save', exact: true }));
        assert.match(await bodyText(), /The settings were saved\./);
        const conf = fs.readFileSync(path.join(boardDir, 'guard.conf'), 'utf8');
        for (const line of ['FormToken=on', `MinSeconds=${minSeconds}`, 'Honeypot=on', 'NoFollow=on']) {
            assert.match(conf, new RegExp(`^${line}$`, 'm'));
        }
    });

    step('a person signs the guarded board through the form', async () => {
        await page.goto(startUrl);
        await clickAndLoad(page.locator(`a[href$="?db=${board}&mode=write"]`));
        // The trap field is out of sight and labelled for screen readers.
        const trap = page.locator('input[name=Subject]');
        assert.equal(await trap.count(), 1, 'the form has the trap field');
        const box = await trap.boundingBox();
        assert.ok(!box || box.x + box.width <= 0 || box.y + box.height <= 0, `out of sight: ${JSON.stringify(box)}`);
        assert.equal(await page.getByLabel('leave empty').count(), 1);
        assert.equal(await page.locator('input[type=hidden][name=FormToken]').count(), 1);
        await page.fill('input[name=Name]', 'Guarded Visitor');
        await page.fill('textarea[name=Text]', 'Signed by a person, see http://example.com/');
        await screenshot('guarded-signing-form');
        await page.waitForTimeout((minSeconds + 1) * 1000);
        await clickAndLoad(page.locator('input[type=submit][value="    Sign    "]'));
        const text = await bodyText();
        assert.doesNotMatch(text, /Error !!!/);
        assert.match(text, /Guarded Visitor/);
        assert.equal(await page.locator('a[href="http://example.com/"][rel="nofollow ugc"]').count(), 1,
            'the visitor\'s link carries nofollow');
        await screenshot('guarded-list');
        assert.deepEqual(articleNames(), ['2.dat']);
    });

    step('a script that posts directly is refused', async () => {
        const response = await fetch(new URL(`InklyGuestbook.cgi?db=${board}&mode=writesave`, baseUrl), {
            method: 'POST',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
            body: new URLSearchParams({ Name: 'Spam Bot', Text: 'cheap pills' }).toString(),
        });
        const body = await response.text();
        assert.match(body, /The article could not be accepted\. Please use the form on the board's page\./);
        assert.deepEqual(articleNames(), ['2.dat'], 'nothing stored');
        assert.equal(mails().length, 2, 'no mail for the refused post');
    });

    // HTML mode: turned on through the admin form, then the board is signed
    // with today's addresses and a comment that tries to run a script.
    const htmlNumber = 3;
    step('the admin form turns HTML mode on', async () => {
        await page.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
        await page.fill('input[type=password][name=password]', password);
        await clickAndLoad(page.getByRole('button', { name: 'Check out', exact: true }));
        assert.match(await bodyText(), /'InklyGuestbook' Admin Configuration/);
        await page.check('input[name=cHTMLMode][value=true]');
        await clickAndLoad(page.getByRole('button', { name: 'Save', exact: true }));
        assert.doesNotMatch(await bodyText(), /Error !!!/);
        assert.match(fs.readFileSync(path.join(boardDir, 'db.conf'), 'utf8'), /^HTMLMode=true$/m);
    });

    step('a visitor signs with first.last@, https:// and a hostile comment: the markup stays, no script runs', async () => {
        await page.goto(startUrl);
        await clickAndLoad(page.locator(`a[href$="?db=${board}&mode=write"]`));
        await page.fill('input[name=Name]', 'Html Visitor');
        await page.fill('input[name=Email]', 'first.last@example.com');
        await page.fill('input[name=HomeURL]', 'https://example.org/');
        await page.fill('textarea[name=Text]', '<b>Bold hello</b> <img src=x onerror=alert(1)>' +
            '<a href="javascript:alert(2)">click</a><script>alert(3)</script> see ' +
            'https://example.org/a/really/long/address/that/does/not/fit/on/a/phone/screen/at/all/index.html');
        await page.waitForTimeout((minSeconds + 1) * 1000);
        await clickAndLoad(page.locator('input[type=submit][value="    Sign    "]'));
        // (the broken image's error event has had its chance by now)
        await page.waitForTimeout(500);
        const text = await bodyText();
        assert.doesNotMatch(text, /Error !!!/);
        const article = page.locator('table', { has: page.locator(`a[href$="mode=delete&Num=${htmlNumber}"]`) });
        assert.equal(await article.count(), 1);
        assert.equal(await article.locator('a[href="mailto:first.last@example.com"]').count(), 1);
        assert.equal(await article.locator('a[href="https://example.org/"]').count(), 1);
        assert.equal(await article.locator('b', { hasText: 'Bold hello' }).count(), 1, 'the markup is kept');
        const comment = article.locator('tr', { hasText: 'Comments' });
        assert.equal(await comment.locator('[onerror], script').count(), 0, 'no handler, no script');
        assert.equal(await comment.locator('a[href^="javascript:"]').count(), 0);
        assert.deepEqual(dialogs, [], 'no dialog opened');
        await screenshot('html-mode-article');
        const stored = fs.readFileSync(articleFile(htmlNumber), 'utf8');
        assert.match(stored, /^query-email=first\.last@example\.com$/m);
        assert.match(stored, /^query-homeurl=https:\/\/example\.org\/$/m);
    });

    step('every page loaded all it referenced', async () => {
        assert.deepEqual(badResponses.filter((r) => !expectedErrors.has(r)), []);
        assert.ok(expectedErrors.size > 0, 'the error pages asked for were seen');
    });
});

// The pages on a phone: a 390x844 viewport as a phone shows it (the page's
// viewport setting honoured, touch).  No page may be wider than the screen.
describe('the pages on a phone screen', () => {
    let phone;
    let phonePage;
    const phoneShot = async (name) => {
        shot += 1;
        await phonePage.screenshot({
            path: path.join(shotsDir, `${String(shot).padStart(2, '0')}-phone-${name}.png`),
            fullPage: true,
        });
    };
    // The page's width against the screen's: scrolls sideways when wider.
    const widths = () =>
        phonePage.evaluate(() => ({
            scrollWidth: document.documentElement.scrollWidth,
            innerWidth: window.innerWidth,
        }));
    async function fits(name, { template = true } = {}) {
        const w = await widths();
        console.log(`phone ${name}: page ${w.scrollWidth} px wide, layout viewport ${w.innerWidth} px`);
        await phoneShot(name);
        assert.ok(w.scrollWidth <= w.innerWidth, `${name} scrolls sideways: ${JSON.stringify(w)}`);
        // A page from the templates is laid out at the screen's width (not
        // at a desktop width shrunk to fit).
        if (template) assert.equal(w.innerWidth, 390, `${name} is laid out at the phone's width`);
        return w;
    }
    const phoneLoad = async (locator, status = 200) => {
        const [response] = await Promise.all([phonePage.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
        assert.equal(response?.status(), status);
    };

    step('a phone-sized browser opens', async () => {
        phone = await launchBrowser();
        phonePage = await openPage(phone, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
        phonePage.on('dialog', (d) => {
            dialogs.push(d.message());
            d.dismiss();
        });
    });

    after(async () => {
        await phone?.close();
    });

    step('the list page fits, with long addresses and markup in it', async () => {
        await phonePage.goto(startUrl);
        assert.match(await phonePage.locator('body').innerText(), /Access : \d+/);
        await fits('list');
        // Every icon of the bottom row is on the screen.
        const offscreen = await phonePage.locator('img').evaluateAll((imgs) =>
            imgs.filter((i) => i.getBoundingClientRect().right > window.innerWidth + 0.5).map((i) => i.src));
        assert.deepEqual(offscreen, [], 'images past the right edge');
    });

    step('the signing form fits, its fields at 16px or more', async () => {
        await phoneLoad(phonePage.locator(`a[href$="?db=${board}&mode=write"]`));
        await fits('signing-form');
        const small = await phonePage.locator('input:not([type=hidden]), textarea, select').evaluateAll((els) =>
            els.filter((e) => e.getBoundingClientRect().width > 0 && parseFloat(getComputedStyle(e).fontSize) < 16)
                .map((e) => `${e.name} ${getComputedStyle(e).fontSize}`));
        assert.deepEqual(small, [], 'fields a phone would zoom into');
    });

    step('the password prompt and the admin form fit', async () => {
        await phonePage.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
        await fits('password-prompt');
        await phonePage.fill('input[type=password][name=password]', password);
        await phoneLoad(phonePage.getByRole('button', { name: 'Check out', exact: true }));
        assert.match(await phonePage.locator('body').innerText(), /'InklyGuestbook' Admin Configuration/);
        await fits('admin-form');
    });

    // The error page is drawn inside the shipped error templates, laid out
    // at the phone's width, with its status.
    step('an error page does not scroll sideways', async () => {
        await phonePage.goto(new URL(`InklyGuestbook.cgi?db=${board}&mode=admin`, baseUrl).href);
        await phonePage.fill('input[type=password][name=password]', 'wrong12');
        await phoneLoad(phonePage.getByRole('button', { name: 'Check out', exact: true }), 403);
        assert.match(await phonePage.locator('h1').innerText(), /Error/);
        assert.match(await phonePage.locator('main').innerText(), /The password is incorrect\./);
        await fits('error-page');
    });

    step('no page opened a dialog', async () => {
        assert.deepEqual(dialogs, []);
    });
});
