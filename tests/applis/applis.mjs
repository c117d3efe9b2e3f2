// The Signal K apps boat owners use, KIP, Instrumentpanel and Freeboard-SK,
// as the lock file of tests/applis/webapps pins them, installed there as in a
// boat's webapps folder and served by the built tidewell_api on port 8080,
// against the demo boat (schema + fixture + actualisation) on the private
// MariaDB, in Debian's chromium driven by playwright-core. Each app gets a
// fresh browser context; a case fails on a request to the service that fails
// (status >= 400 or no answer), unless the table ABSENCES_ADMISES admits it,
// and on an exception in the page. Hosts other than the service are refused,
// as on a boat offline. A screenshot of each app goes to --captures.
//
//   node applis.mjs --executable PATH --schema PATH --fixture PATH
//                   --actualisation PATH --webapps DIR --carte PATH --captures DIR
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as commun from '../support/service.mjs';

const options = commun.lire_options(['executable', 'schema', 'fixture', 'actualisation', 'webapps', 'carte', 'captures']);

const PORT = 8080;
const ORIGINE = `http://127.0.0.1:${PORT}`;
const BASE = 'tidewell_applis';
const IDENTITE = { base: BASE, utilisateur: 'tidewell_applis', motDePasse: randomBytes(12).toString('hex') };
const CHROMIUM = '/usr/bin/chromium';
const KIP = '@mxtommy/kip';
const INSTRUMENTPANEL = '@signalk/instrumentpanel';
const FREEBOARD = '@signalk/freeboard-sk';
// The house battery of the demo boat ("Parc services"), where KIP's demo
// dashboard ("House Bank") and the cases read it.
const TENSION_PARC = 'electrical.batteries.1.voltage';
// The feed sends an unchanged value again at least this often.
const REPETITION_MS = 10000;
// Room for a loaded machine between the service's send and the page's paint.
const MARGE_MS = 3000;
// What a loaded machine (or the sanitized build) may take for a page, a
// first value or a click: generous, since the cases wait on conditions.
const DELAI_MS = 60000;

// Requests the apps make for a server plugin or an API of the Signal K server
// that this service does not offer, which that server (signalk-server 2.x)
// answers 404 as well when the plugin or the data is not there, and which
// the apps take as "absent". Nothing else may fail. Each admitted failure is
// printed, so that the list stays in sight.
const ABSENCES_ADMISES = [
    // The apps' own server plugins: KIP's (remote control, history series)
    // and Freeboard-SK's are not installed, /plugins lists none; KIP still
    // asks its plugin to reconcile its series.
    { methode: 'GET', chemin: /^\/plugins\/(kip|freeboard-sk)$/, statut: 404 },
    { methode: 'POST', chemin: /^\/plugins\/kip\/series\/reconcile$/, statut: 404 },
    // Freeboard-SK sets up the resources provider plugin, not installed.
    { methode: 'POST', chemin: /^\/plugins\/resources-provider\/_config\/(tracks|infolayers|groups)$/, statut: 404 },
    // Freeboard-SK asks for every resource type, though the resources API
    // lists none ({}): no routes, waypoints, notes or charts kept here.
    {
        methode: 'GET',
        chemin: /^\/signalk\/v2\/api\/resources\/(routes|waypoints|notes|regions|charts|tracks|infolayers|groups|symbols|plotterExtensions)$/,
        statut: 404,
    },
    // Freeboard-SK's vessel tracks (a plugin of the Signal K server) and the
    // anchor watch's position, which the boat's data do not hold.
    { methode: 'GET', chemin: /^\/signalk\/v1\/api\/tracks$/, statut: 404 },
    { methode: 'GET', chemin: /^\/signalk\/v1\/api\/vessels\/self\/navigation\/anchor$/, statut: 404 },
    // Freeboard-SK asks for radars although /signalk/v2/features does not
    // list the radar API: no radar here.
    { methode: 'GET', chemin: /^\/signalk\/v2\/api\/vessels\/self\/radars$/, statut: 404 },
];

// ----------------------------------------------------------------- service

function preparer_base() {
    const debut = Date.now();
    commun.preparer_base({ ...IDENTITE, schema: options.schema, fixture: options.fixture });
    commun.mariadb(fs.readFileSync(options.actualisation, 'utf8'), BASE);
    console.log(`demo boat loaded in ${((Date.now() - debut) / 1000).toFixed(0)} s`);
}

function demarrer_service() {
    return commun.demarrer_service({
        ...IDENTITE,
        executable: options.executable,
        env: { TIDEWELL_WEBAPPS_DIR: path.resolve(options.webapps), TIDEWELL_SIGNALK_MAP: path.resolve(options.carte) },
    });
}

async function lire_json(chemin) {
    const reponse = await fetch(`${ORIGINE}${chemin}`);
    assert.equal(reponse.status, 200, `${chemin}: ${reponse.status}`);
    return reponse.json();
}

// Fails, saying so, when the service does not serve the app's page.
async function exiger_appli(appli) {
    const reponse = await fetch(`${ORIGINE}/${appli}/`);
    assert.equal(reponse.status, 200, `/${appli}/: ${reponse.status} (is it installed under TIDEWELL_WEBAPPS_DIR?)`);
    assert.match(reponse.headers.get('content-type') ?? '', /^text\/html/, `/${appli}/`);
}

// The value of a path of the vessel, as the service's REST API gives it.
async function valeur_signalk(chemin) {
    return lire_json(`/signalk/v1/api/vessels/self/${chemin.replaceAll('.', '/')}/value`);
}

// ------------------------------------------------------------------ browser

let navigateur;
// The pages not closed yet: a case that fails on the way still tells what
// its page saw, and leaves a screenshot of it.
const ouvertes = new Set();

// A fresh context and page. `echecs` gathers the requests to the service that
// failed, `erreurs` the page's exceptions: uncaught ones, and those that the
// apps' framework (Angular's ErrorHandler) catches and logs as "ERROR ...".
// `trames` gathers the WebSocket frames of the Signal K stream.
async function ouvrir() {
    const contexte = await navigateur.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-GB' });
    await contexte.route((url) => url.origin !== ORIGINE, (route) => route.abort('internetdisconnected'));
    contexte.setDefaultTimeout(DELAI_MS);
    contexte.setDefaultNavigationTimeout(DELAI_MS);
    const page = await contexte.newPage();
    const echecs = [];
    const admises = [];
    const erreurs = [];
    const trames = { envoyees: [], recues: [] };
    const noter_echec = (requete, statut) => {
        const url = new URL(requete.url());
        if (url.origin !== ORIGINE) return;
        const echec = `${requete.method()} ${url.pathname}${url.search} -> ${statut}`;
        const admise = ABSENCES_ADMISES.some((a) => a.methode === requete.method() && a.chemin.test(url.pathname) && a.statut === statut);
        (admise ? admises : echecs).push(echec);
    };
    page.on('response', (reponse) => {
        if (reponse.status() >= 400) noter_echec(reponse.request(), reponse.status());
    });
    page.on('requestfailed', (requete) => {
        // A request the page itself gives up (a reload, a closed view) is not a failure of the service.
        if (requete.failure()?.errorText !== 'net::ERR_ABORTED') noter_echec(requete, requete.failure()?.errorText);
    });
    // Freeboard-SK asks for the features and opens its stream at the same
    // time, and throws on a raised alarm read before its features answer
    // ("Cannot set properties of undefined (setting 'type')"). When the
    // page's own downloads keep that answer queued in the browser, the race
    // is the app's: its answer's arrival and the first alarm are timed.
    const course = { fonctions: null, alarme: null, duree: '' };
    page.on('requestfinished', (requete) => {
        if (new URL(requete.url()).pathname !== '/signalk/v2/features' || !requete.frame().url().includes(`/${FREEBOARD}/`)
            || course.fonctions !== null) return;
        course.fonctions = Date.now();
        // Where its time went: waiting in the browser for a connection, or
        // the service answering.
        const t = requete.timing();
        course.duree = `; its request waited ${Math.round(t.requestStart)} ms in the browser, was answered in ${
            Math.round(t.responseEnd - t.requestStart)} ms`;
    });
    page.on('pageerror', (erreur) => erreurs.push(`exception: ${erreur.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error' && /^ERROR\b/.test(message.text())) erreurs.push(message.text().split('\n')[0]);
    });
    page.on('dialog', (dialogue) => dialogue.accept());
    page.on('websocket', (ws) => {
        if (!new URL(ws.url()).pathname.startsWith('/signalk/v1/stream')) return;
        ws.on('framesent', (trame) => trames.envoyees.push(String(trame.payload)));
        ws.on('framereceived', (trame) => trames.recues.push(String(trame.payload)));
        // Freeboard-SK's stream is the one that starts with nothing.
        if (new URL(ws.url()).searchParams.get('subscribe') === 'none') {
            ws.on('framereceived', (trame) => {
                const texte = String(trame.payload);
                if (texte.includes('"path":"notifications.') && texte.includes('"state":"alarm"')) course.alarme ??= Date.now();
            });
        }
    });
    const session = {
        page,
        trames,
        async fermer(capture) {
            ouvertes.delete(session);
            if (capture) await page.screenshot({ path: path.join(options.captures, capture) });
            await contexte.close();
            for (const admise of new Set(admises)) console.log(`        admitted: ${admise}`);
            const avantFonctions = course.alarme !== null && (course.fonctions === null || course.alarme < course.fonctions);
            const propres = erreurs.filter((e) => !(avantFonctions && /Cannot set properties of undefined \(setting 'type'\)/.test(e)));
            if (propres.length < erreurs.length) {
                console.log(`        Freeboard-SK's own race, not counted: an alarm reached it ${course.fonctions === null
                    ? 'and its features answer never did' : `${course.fonctions - course.alarme} ms before its features answer${course.duree}`}`);
                erreurs.splice(0, erreurs.length, ...propres);
            }
            // Each listed in full: the first of hundreds is seldom the cause.
            for (const [liste, quoi] of [[echecs, 'requests to the service that failed'], [erreurs, 'exceptions in the page']]) {
                const distincts = [...new Set(liste)];
                if (distincts.length > 0) throw new Error(`${distincts.length} ${quoi}:\n${distincts.join('\n')}`);
            }
        },
    };
    ouvertes.add(session);
    return session;
}

// After a failed case: what its pages saw, each with a screenshot.
async function fermer_ouvertes(nom) {
    for (const session of [...ouvertes]) {
        const capture = `echec-${nom.split(':')[0].toLowerCase()}.png`;
        try {
            await session.fermer(capture);
        } catch (erreur) {
            console.log(`        also: ${String(erreur.message).replace(/\n/g, '\n        ')}`);
        }
        console.log(`        screenshot: ${capture}`);
    }
}

// Waits until `condition()` is true, polling. `quoi` (a text, or a function
// giving one) says what was awaited, with what was last seen.
async function attendre(condition, delai, quoi) {
    const fin = Date.now() + delai;
    for (;;) {
        if (await condition()) return;
        if (Date.now() > fin) throw new Error(`not within ${delai} ms: ${typeof quoi === 'function' ? quoi() : quoi}`);
        await new Promise((resoudre) => setTimeout(resoudre, 100));
    }
}

// The stream's deltas received so far, as values {path, value}.
function valeurs_recues(trames) {
    const valeurs = [];
    for (const texte of trames.recues) {
        let message;
        try {
            message = JSON.parse(texte);
        } catch {
            continue;
        }
        for (const mise of message.updates ?? []) valeurs.push(...(mise.values ?? []));
    }
    return valeurs;
}

// ------------------------------------------------------------------ cases

const bilan = { reussis: 0, echoues: 0 };

async function cas(nom, corps) {
    try {
        await corps();
        ++bilan.reussis;
        console.log(`ok      ${nom}`);
    } catch (erreur) {
        ++bilan.echoues;
        console.log(`FAILED  ${nom}\n        ${(erreur.stack ?? String(erreur)).replace(/\n/g, '\n        ')}`);
        await fermer_ouvertes(nom);
    }
}

async function cas_applis() {
    await cas("KIP: its demo dashboard shows the house battery's voltage", async () => {
        await exiger_appli(KIP);
        const tension = await valeur_signalk(TENSION_PARC);
        const { page, fermer } = await ouvrir();
        await page.goto(`${ORIGINE}/${KIP}/`);
        // First run: KIP connects to the server it is served by and offers
        // its demonstration dashboards; it reloads with them.
        await page.getByRole('button', { name: 'Load Demo' }).click();
        // Its widget shows two decimals, rounded its own way (12.94 V).
        let vus = [];
        await attendre(async () => {
            vus = await page.evaluate((titre) => [...document.querySelectorAll('widget-host2')]
                .filter((element) => element.textContent.includes(titre))
                .flatMap((element) => element.textContent.match(/-?\d+\.\d\d(?!\d)/g) ?? []), 'House Bank');
            return vus.some((texte) => Math.abs(Number(texte) - tension) <= 0.005 + 1e-9);
        }, DELAI_MS, () => `KIP's "House Bank" widget showing ${tension} V to two decimals (it shows ${JSON.stringify(vus)})`);
        await fermer('kip.png');
    });

    await cas("Instrumentpanel: with all paths shown late, the house battery's voltage gets its value and V",
        async () => {
            await exiger_appli(INSTRUMENTPANEL);
            const tension = await valeur_signalk(TENSION_PARC);
            // The widget's title is the path's display name when its meta gives one.
            const meta = await fetch(`${ORIGINE}/signalk/v1/api/vessels/self/${TENSION_PARC.replaceAll('.', '/')}/meta`);
            const description = meta.status === 200 ? await meta.json() : {};
            const titre = description.displayName || description.shortName || description.longName || TENSION_PARC;

            const { page, trames, fermer } = await ouvrir();
            await page.goto(`${ORIGINE}/${INSTRUMENTPANEL}/`);
            // First run: what's new, then a grid of only the "base" paths.
            await page.locator('.modal .close').click();
            // The value reaches the page before its widget is shown, so that
            // the widget depends on the value being sent again.
            await attendre(() => valeurs_recues(trames).some((v) => v.path === TENSION_PARC), DELAI_MS,
                `${TENSION_PARC} in the stream`);
            const barre = page.locator('nav.navbar');
            if (!(await barre.isVisible())) await page.locator('#content').click();
            await barre.locator('button').nth(1).click();
            await page.getByRole('button', { name: 'Show all paths' }).click();
            await barre.locator('button').nth(1).click();
            const montre = Date.now();

            const widget = page.locator('.react-grid-item', {
                has: page.locator('svg text').filter({ hasText: new RegExp(`^${titre.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
            });
            const lire = () => widget.first().evaluate((element) => [...element.querySelectorAll('svg text')].map((t) => t.textContent));
            let textes = [];
            await attendre(async () => {
                textes = await lire();
                return textes.some((t) => /^-?\d+(\.\d+)?$/.test(t));
            }, REPETITION_MS + MARGE_MS, () => `a value in Instrumentpanel's "${titre}" widget (it shows ${JSON.stringify(textes)})`);
            console.log(`        the widget shown late got its value in ${Date.now() - montre} ms`);
            // Shown at the widget's own precision (12.94 V as 12.9).
            const montree = textes.find((t) => /^-?\d+(\.\d+)?$/.test(t));
            const decimales = montree.split('.')[1]?.length ?? 0;
            assert.ok(Math.abs(Number(montree) - tension) <= 0.5 * 10 ** -decimales + 1e-9,
                `${montree} V shown, ${tension} V served`);
            assert.ok(textes.includes('V'), `the unit V in the widget: ${JSON.stringify(textes)}`);
            await fermer('instrumentpanel.png');
        });

    await cas('Freeboard-SK: its subscription to every vessel is taken', async () => {
        await exiger_appli(FREEBOARD);
        const { page, trames, fermer } = await ouvrir();
        await page.goto(`${ORIGINE}/${FREEBOARD}/`);
        await attendre(() => trames.envoyees.some((t) => t.includes('"context":"vessels.*"')), DELAI_MS,
            'Freeboard-SK subscribing to vessels.*');
        // It connects with subscribe=none: the wind comes only through that
        // subscription ("environment.wind.*" is one of its entries).
        await attendre(() => valeurs_recues(trames).some((v) => v.path.startsWith('environment.wind.')), DELAI_MS,
            'the wind in the stream');
        const refus = trames.recues.filter((t) => /"statusCode":\s*4\d\d/.test(t));
        assert.deepEqual(refus, [], 'refusals on the stream');
        // On connecting, before it subscribes, it opens an alert (a modal
        // dialog, left open until OK) when the discovery's server.version
        // starts with "1.": by now it would be there.
        const alertes = await page.locator('mat-dialog-container').allInnerTexts();
        assert.ok(!alertes.some((t) => t.includes('Unsupported Server Version')),
            `Freeboard-SK's alerts: ${JSON.stringify(alertes)} (server.version ${(await lire_json('/signalk')).server.version})`);
        // Offline, it says the chart tiles of the internet are out of reach:
        // closed for the screenshot, which shows the plotter without a chart.
        for (const bouton of await page.locator('mat-dialog-container button').all()) await bouton.click();
        await attendre(async () => (await page.locator('mat-dialog-container').count()) === 0, DELAI_MS,
            "Freeboard-SK's dialogs closed");
        await fermer('freeboard-sk.png');
    });
}

// -------------------------------------------------------------------- run

async function principal() {
    fs.mkdirSync(options.captures, { recursive: true });
    // Only this run's screenshots: none of an earlier run taken for its own.
    for (const nom of fs.readdirSync(options.captures)) {
        if (nom.endsWith('.png')) fs.rmSync(path.join(options.captures, nom));
    }
    preparer_base();
    navigateur = await chromium.launch({
        executablePath: CHROMIUM,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    try {
        const service = await demarrer_service();
        try {
            await cas_applis();
        } finally {
            await commun.arreter_service(service);
        }
    } finally {
        await navigateur.close();
    }
    console.log(`${bilan.reussis} passed, ${bilan.echoues} failed`);
    return bilan.echoues === 0 ? 0 : 1;
}

principal().then((code) => process.exit(code), (erreur) => {
    console.error(erreur.stack ?? String(erreur));
    process.exit(1);
});
