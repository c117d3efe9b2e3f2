// Time to the first useful paint of the dashboard, measured in Debian's
// chromium (playwright-core of tests/navigateur) against the demo boat on
// 127.0.0.1:8080: the home (every family with its state) and a 30-day
// history (the chart of its points drawn). "Useful" is the first frame
// painted once the view holds its data: the page marks that moment by
// setting data-pret on its main element, and the time taken is that of the
// first task after the next animation frame, from the start of navigation.
//
//   node bench/tableau.mjs [--resultats bench/RESULTS.md]
// Settings: BENCH_TOURS (runs per measure, 15).
// Run by bench/tableau, which starts the demo and the service.

import { chromium } from '../tests/navigateur/node_modules/playwright-core/index.mjs';
import fs from 'node:fs';
import os from 'node:os';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({ options: { resultats: { type: 'string' } } });
const ORIGINE = 'http://127.0.0.1:8080';
const TOURS = Number(process.env.BENCH_TOURS ?? '15');
const chargeDebut = os.loadavg()[0].toFixed(1);

const VUES = [
    { nom: 'home', fragment: '' },
    { nom: '30-day history (battery 1, state of charge)', fragment: '#/historique/batteries/1?famille=12&periode=3&variable=soc' },
];
// A phone is slower than this machine's core: its CPU is throttled 4 times
// (Chrome's own "mid-tier mobile" setting) on a 360 px wide screen.
const PROFILS = [
    { nom: 'desktop', largeur: 1280, hauteur: 900, ralentissement: 1 },
    { nom: 'phone (360 px, CPU / 4)', largeur: 360, hauteur: 740, ralentissement: 4 },
];

function journal(...texte) {
    console.error(...texte);
}

function mediane(valeurs) {
    const triees = [...valeurs].sort((a, b) => a - b);
    return triees[Math.floor(triees.length / 2)];
}

function centile(valeurs, p) {
    const triees = [...valeurs].sort((a, b) => a - b);
    return triees[Math.min(triees.length - 1, Math.ceil((p / 100) * triees.length) - 1)];
}

// Records, in the page, when the first frame after data-pret is painted.
function observer_peinture() {
    new MutationObserver((mutations, observateur) => {
        if (document.getElementById('contenu')?.dataset.pret !== '1') return;
        observateur.disconnect();
        requestAnimationFrame(() => setTimeout(() => { window.peintureUtile = performance.now(); }, 0));
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-pret'] });
}

async function mesurer(page, adresse, recharger) {
    if (recharger) await page.reload();
    else await page.goto(adresse);
    await page.waitForFunction(() => window.peintureUtile !== undefined, null, { timeout: 60000 });
    return page.evaluate(() => ({
        utile: window.peintureUtile,
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
        octets: performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'))
            .filter((e) => new URL(e.name).pathname.startsWith('/tableau/') && !e.name.endsWith('/chart.js'))
            .reduce((somme, e) => somme + e.transferSize, 0),
    }));
}

async function principal() {
    const navigateur = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const lignes = [];
    const version = `Chromium ${navigateur.version()}`;
    try {
        for (const profil of PROFILS) {
            for (const vue of VUES) {
                const adresse = `${ORIGINE}/tableau/${vue.fragment}`;
                const froid = [];
                const chaud = [];
                for (let tour = 0; tour < TOURS; ++tour) {
                    // Cold: a fresh context, nothing in the cache. Warm: the
                    // same page loaded again, every file revalidated by its tag.
                    const contexte = await navigateur.newContext({ viewport: { width: profil.largeur, height: profil.hauteur } });
                    await contexte.addInitScript(observer_peinture);
                    const page = await contexte.newPage();
                    if (profil.ralentissement > 1) {
                        const cdp = await contexte.newCDPSession(page);
                        await cdp.send('Emulation.setCPUThrottlingRate', { rate: profil.ralentissement });
                    }
                    froid.push(await mesurer(page, adresse, false));
                    chaud.push(await mesurer(page, adresse, true));
                    await contexte.close();
                }
                for (const [cache, series] of [['cold', froid], ['warm', chaud]]) {
                    const utiles = series.map((s) => s.utile);
                    const ligne = {
                        vue: vue.nom, profil: profil.nom, cache,
                        mediane: mediane(utiles), p90: centile(utiles, 90),
                        fcp: mediane(series.map((s) => s.fcp)),
                        octets: mediane(series.map((s) => s.octets)),
                    };
                    lignes.push(ligne);
                    journal(`${ligne.vue} | ${ligne.profil} | ${cache}: useful paint p50 ${ligne.mediane.toFixed(0)} ms, `
                        + `p90 ${ligne.p90.toFixed(0)} ms, FCP p50 ${ligne.fcp.toFixed(0)} ms, ${ligne.octets} bytes of the page's files`);
                }
            }
        }
        poidsTotal = await peser(navigateur);
        journal(`the page's own files, every view visited: ${poidsTotal} bytes`);
    } finally {
        await navigateur.close();
    }
    return { lignes, version };
}

// What the page's own files weigh once every view has been shown (the chart
// library aside).
const VUES_TOUTES = ['#/', '#/famille/circuits/1', '#/circuit/1/1', '#/historique/capteurs/8?famille=7&periode=1',
    '#/energie/1?famille=12&periode=1', '#/alertes', '#/archives'];
let poidsTotal = 0;
async function peser(navigateur) {
    const contexte = await navigateur.newContext();
    const page = await contexte.newPage();
    const tailles = new Map();
    page.on('response', async (reponse) => {
        const chemin = new URL(reponse.url()).pathname;
        if (chemin.startsWith('/tableau/') && !chemin.endsWith('/chart.js') && reponse.status() === 200)
            tailles.set(chemin, (await reponse.body()).length);
    });
    for (const fragment of VUES_TOUTES) {
        await page.goto(`${ORIGINE}/tableau/${fragment}`);
        await page.waitForSelector('#contenu[data-pret="1"]', { timeout: 60000 });
    }
    await contexte.close();
    return [...tailles.values()].reduce((a, b) => a + b, 0);
}

function section(lignes, versionChromium) {
    const date = new Date().toISOString().slice(0, 16).replace('T', ' ');
    const cpu = os.cpus()[0]?.model ?? 'unknown CPU';
    const texte = [
        '<!-- bench/tableau: start -->',
        '## Dashboard: time to the first useful paint (bench/tableau)',
        '',
        `Run of ${date} UTC on ${os.type()} ${os.release()}, ${os.cpus().length} cores, ${cpu} (load average ${chargeDebut} `
        + `at the start, shared with other work); ${versionChromium}, headless. `
        + 'Demo installation (db/demo.sql, 30 days of history), service on 127.0.0.1:8080 in a network namespace of its own. '
        + `${TOURS} runs per line. "Useful paint": the first frame painted once the view holds its data (home: every family `
        + 'with its state; history: the chart of the 30-day answer drawn, chart.js loaded), from the start of navigation. '
        + 'Cold: a fresh browser context; warm: the same page loaded again, every file answered 304 from its tag. '
        + 'Bytes: what the page\'s own files cost on the wire for that load (chart.js aside, answers of the API aside).',
        '',
        '| view | profile | cache | useful paint p50 ms | p90 ms | first contentful paint p50 ms | page files, bytes |',
        '|---|---|---|---:|---:|---:|---:|',
        ...lignes.map((l) => `| ${l.vue} | ${l.profil} | ${l.cache} | ${l.mediane.toFixed(0)} | ${l.p90.toFixed(0)} | `
            + `${l.fcp.toFixed(0)} | ${l.octets} |`),
        '',
        `The page's own files weigh ${poidsTotal} bytes in all once every view has been shown (limit 100 KB; `
        + 'tests/navigateur fails above it); the chart library adds its own size once.',
        '<!-- bench/tableau: end -->',
    ];
    return texte.join('\n');
}

const { lignes, version } = await principal();
const texte = section(lignes, version);
console.log(texte);
if (options.resultats) {
    const actuel = fs.readFileSync(options.resultats, 'utf8');
    const motif = /<!-- bench\/tableau: start -->[\s\S]*<!-- bench\/tableau: end -->/;
    fs.writeFileSync(options.resultats, motif.test(actuel) ? actuel.replace(motif, texte) : `${actuel.trimEnd()}\n\n${texte}\n`);
}
