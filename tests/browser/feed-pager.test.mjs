// A board's feed and its pager in a real browser on a phone screen: a feed
// reader's entry link opens the list page at that article, and the pager's
// links are walked by touch, each big enough to hit.
//
// run-browser.sh makes the board INKLY_PAGED_BOARD with `inkly new` (which
// turns the pager on), gives it a password and 40 articles, and sets the
// variables guestbook.test.mjs names.

import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, launchBrowser, openPage, scenario } from './lib.mjs';

const baseUrl = env('INKLY_BASE_URL');
const shotsDir = env('INKLY_SHOTS_DIR');
const board = env('INKLY_PAGED_BOARD');
const listUrl = new URL(`InklyGuestbook.cgi?db=${board}`, baseUrl).href;
const feedUrl = new URL(`InklyGuestbook.cgi?db=${board}&mode=feed`, baseUrl).href;

let browser;
let page;
let shot = 0;

async function screenshot(name) {
    shot += 1;
    await page.screenshot({ path: path.join(shotsDir, `feed-pager-${String(shot).padStart(2, '0')}-${name}.png`), fullPage: false });
}

const step = scenario((name) => (page ? screenshot(name) : undefined));

// The numbers of the articles the list page shows, in its order.
const shownNumbers = () =>
    page.evaluate(() => [...document.querySelectorAll('table[id^="a"]')].map((t) => Number(t.id.slice(1))));

describe('the feed and the pager on a phone', () => {
    after(async () => {
        await browser?.close();
    });

    step('a phone-sized browser opens', async () => {
        fs.mkdirSync(shotsDir, { recursive: true });
        browser = await launchBrowser();
        page = await openPage(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
    });

    step("a feed entry's link opens the list page at its article", async () => {
        const response = await page.request.get(feedUrl);
        assert.equal(response.status(), 200);
        assert.equal(response.headers()['content-type'], 'application/atom+xml; charset=UTF-8');
        const feed = await response.text();
        const entries = [...feed.matchAll(/<entry>[\s\S]*?<link rel="alternate" type="text\/html" href="([^"]+)"\/>[\s\S]*?<\/entry>/g)];
        assert.equal(entries.length, 30, 'the newest 30 articles');
        // The twentieth newest: article 21, on the board's second page.
        const href = entries[19][1].replaceAll('&amp;', '&');
        assert.match(href, /[?&]Num=21#a21$/);
        await page.goto(new URL(href, feedUrl).href);
        assert.equal((await shownNumbers())[0], 21);
        const box = await page.locator('#a21').boundingBox();
        assert.ok(box && box.y > -2 && box.y < 844, `the article is on the screen: ${JSON.stringify(box)}`);
        await screenshot('entry-from-the-feed');
        // The feed is announced in the list page's head.
        await page.goto(listUrl);
        const announced = await page.locator('head link[rel="alternate"][type="application/atom+xml"]').getAttribute('href');
        assert.equal(new URL(announced, listUrl).href, feedUrl);
    });

    step('the pager walks the board, every link big enough to touch', async () => {
        await page.goto(listUrl);
        const pager = page.locator('nav.pager');
        await pager.scrollIntoViewIfNeeded();
        await screenshot('pager-first-page');
        const small = await pager.locator('a').evaluateAll((links) =>
            links.map((a) => ({ text: a.textContent, ...a.getBoundingClientRect().toJSON() }))
                .filter((r) => r.width < 24 || r.height < 24));
        assert.deepEqual(small, [], 'pager links under 24x24 px');
        assert.equal(await pager.locator('[aria-current="page"]').textContent(), '1');
        const walk = [
            ['Next', '2', 25],
            ['Last', '3', 10],
            ['Previous', '2', 25],
            ['First', '1', 40],
        ];
        for (const [label, current, first] of walk) {
            await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), pager.getByRole('link', { name: label, exact: true }).tap()]);
            assert.equal(await page.locator('nav.pager [aria-current="page"]').textContent(), current, `after ${label}`);
            assert.equal((await shownNumbers())[0], first, `the first article after ${label}`);
            await page.locator('nav.pager').scrollIntoViewIfNeeded();
            await screenshot(`pager-${label.toLowerCase()}`);
        }
        const scroll = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(scroll <= 0, 'the page does not scroll sideways');
    });
});
