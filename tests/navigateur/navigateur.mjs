// Browser tests of the dashboard: Debian's chromium, driven by playwright-core,
// against the built tidewell_api on port 8080 and a database of its own
// (schema + fixture.sql) on the private MariaDB. Each case opens a fresh
// browser context and fails on any error in the browser console. Screenshots
// of every view at phone and desktop widths go to --captures.
//
//   node navigateur.mjs --executable PATH --schema PATH --fixture PATH
//                       --archives DIR --captures DIR
// MYSQL_UNIX_PORT must point at the private server (user root, no password).
//
// The cases that need the live feed (GET /flux upgraded to a WebSocket) are
// skipped, and say so, when the service does not offer it.

import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import * as commun from '../support/service.mjs';

const options = commun.lire_options(['executable', 'schema', 'fixture', 'archives', 'captures']);

const PORT = 8080;
const ORIGINE = `http://127.0.0.1:${PORT}`;
const BASE = 'tidewell_navigateur';
const UTILISATEUR = 'tidewell_navigateur';
const MOT_DE_PASSE = randomBytes(12).toString('hex');
const CHROMIUM = '/usr/bin/chromium';
// A zone away from UTC and without summer time: local and UTC instants differ
// all year.
const FUSEAU = 'America/Sao_Paulo';
// What the page's own files may weigh: on the wire (gzip'd, as the service
// sends them), and once inflated (what the browser parses).
const POIDS_MAX = 40 * 1024;
const POIDS_MAX_DECODE = 128 * 1024;
const MOTS_ETAT = ['normal', 'attention', 'défaut'];

// ---------------------------------------------------------------- database

function mariadb(sql, base = BASE) {
    return commun.mariadb(sql, base);
}

// First column of the first row.
function valeur_sql(sql) {
    return mariadb(sql).split('\n')[0].split('\t')[0];
}

const IDENTITE = { base: BASE, utilisateur: UTILISATEUR, motDePasse: MOT_DE_PASSE };

function preparer_base() {
    commun.preparer_base({ ...IDENTITE, schema: options.schema, fixture: options.fixture });
}

// ----------------------------------------------------------------- service

// `applis`: the Signal K web apps directory it serves; signalk.map names the
// fluids of the fixture's tanks.
function demarrer_service(fichierJetons, applis) {
    return commun.demarrer_service({ ...IDENTITE, executable: options.executable, fichierJetons,
        env: { TIDEWELL_WEBAPPS_DIR: applis, TIDEWELL_SIGNALK_MAP: new URL('signalk.map', import.meta.url).pathname } });
}

// A Signal K web apps directory as npm leaves it, with one small app and one
// package that is not an app.
function creer_applis(dossier) {
    const paquet = (nom, motsCles, titre) => {
        const racine = path.join(dossier, 'node_modules', nom);
        fs.mkdirSync(path.join(racine, 'public'), { recursive: true });
        fs.writeFileSync(path.join(racine, 'package.json'), JSON.stringify({
            name: nom, version: '1.0.0', description: `essai ${nom}`, keywords: motsCles,
            signalk: { displayName: titre },
        }));
        fs.writeFileSync(path.join(racine, 'public', 'index.html'),
            `<!doctype html><html lang="fr"><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>${titre}</title></head><body><h1>${titre}</h1></body></html>\n`);
    };
    paquet('@essai/cadran', ['signalk-webapp'], 'Cadran d\'essai');
    paquet('bibliotheque', ['signalk'], 'Bibliothèque');
    return dossier;
}

const arreter_service = commun.arreter_service;

function flux_disponible() {
    return new Promise((resoudre) => {
        const requete = http.request({
            host: '127.0.0.1', port: PORT, path: '/flux', agent: false,
            headers: {
                Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
            },
        });
        requete.on('upgrade', (reponse, socket) => {
            socket.destroy();
            resoudre(reponse.statusCode === 101);
        });
        requete.on('response', (reponse) => {
            reponse.resume();
            resoudre(false);
        });
        requete.on('error', () => resoudre(false));
        requete.setTimeout(5000, () => {
            requete.destroy();
            resoudre(false);
        });
        requete.end();
    });
}

async function api(chemin, jeton) {
    const reponse = await fetch(`${ORIGINE}${chemin}`, { headers: jeton ? { Authorization: `Bearer ${jeton}` } : {} });
    assert.equal(reponse.status, 200, `${chemin}: ${reponse.status}`);
    return reponse.json();
}

// ------------------------------------------------------------------ browser

let navigateur;
let fluxPresent = false;

class Saut extends Error {}
function exiger_flux() {
    if (!fluxPresent) throw new Saut('the service offers no live feed (GET /flux is not upgraded to a WebSocket)');
}

// Console messages that a case expects; anything else of type error fails it.
const ATTENDUS_SANS_FLUX = [/^WebSocket connection to '.*\/flux' failed/];

// A fresh context (storage, cache) and page, French (or `langue`), in FUSEAU; `erreurs`
// gathers the console's errors and the page's uncaught exceptions.
async function ouvrir({ largeur = 1280, hauteur = 900, permis = [], stockage = {}, langue = 'fr-FR' } = {}) {
    const contexte = await navigateur.newContext({
        viewport: { width: largeur, height: hauteur },
        locale: langue,
        timezoneId: FUSEAU,
        acceptDownloads: true,
    });
    if (Object.keys(stockage).length) {
        await contexte.addInitScript((valeurs) => {
            if (sessionStorage.getItem('tidewell-test-init')) return;
            sessionStorage.setItem('tidewell-test-init', '1');
            for (const [cle, valeur] of Object.entries(valeurs)) localStorage.setItem(cle, valeur);
        }, stockage);
    }
    const page = await contexte.newPage();
    const erreurs = [];
    const toleres = [...permis, ...(fluxPresent ? [] : ATTENDUS_SANS_FLUX)];
    page.on('console', (message) => {
        if (message.type() === 'error' && !toleres.some((motif) => motif.test(message.text()))) erreurs.push(message.text());
    });
    page.on('pageerror', (erreur) => erreurs.push(`exception: ${erreur.message}`));
    return {
        page,
        contexte,
        async fermer() {
            await contexte.close();
            assert.deepEqual(erreurs, [], 'errors in the browser console');
        },
    };
}

// Waits until the current view shows its data.
async function pret(page) {
    await page.waitForSelector('#contenu[data-pret="1"]', { timeout: 15000 });
}

// Goes to the view `fragment` ("#/alertes") without reloading the page.
async function aller(page, fragment) {
    await page.evaluate((f) => {
        delete document.getElementById('contenu').dataset.pret;
        location.hash = f;
    }, fragment);
    await pret(page);
}

async function charger(page, fragment = '') {
    await page.goto(`${ORIGINE}/tableau/${fragment}`);
    await pret(page);
}

// Waits until the feed is connected and the current view's subjects had the
// time to come back once.
async function en_direct(page) {
    await page.waitForFunction(() => window.tidewell?.etat_flux() === 'en-direct', null, { timeout: 10000 });
}

// ------------------------------------------------------------------ cases

const bilan = { reussis: 0, echoues: 0, sautes: 0 };

async function cas(nom, corps) {
    try {
        await corps();
        ++bilan.reussis;
        console.log(`ok      ${nom}`);
    } catch (erreur) {
        if (erreur instanceof Saut) {
            ++bilan.sautes;
            console.log(`skipped ${nom}: ${erreur.message}`);
        } else {
            ++bilan.echoues;
            console.log(`FAILED  ${nom}\n        ${(erreur.stack ?? String(erreur)).replace(/\n/g, '\n        ')}`);
        }
    }
}

const TYPES = ['circuits', 'batteries', 'capteurs', 'reservoirs'];

async function cas_acces_libre() {
    await cas('home lists the families of every kind with their state as word and colour', async () => {
        const { page, fermer } = await ouvrir();
        // The service's address leads to the page.
        await page.goto(`${ORIGINE}/`);
        assert.equal(new URL(page.url()).pathname, '/tableau/');
        await pret(page);
        const etatsVus = new Set();
        for (const type of TYPES) {
            const { familles } = await api(`/elements/familles?type=${type}`);
            assert.ok(familles.length > 0, type);
            for (const famille of familles) {
                const element = page.locator(`section[aria-labelledby="titre-${type}"] li[data-id="${famille.id}"]`);
                assert.equal(await element.locator('.nom').textContent(), famille.nom);
                const pastille = element.locator('.pastille');
                assert.equal(await pastille.textContent(), MOTS_ETAT[famille.etat]);
                assert.ok((await pastille.getAttribute('class')).includes(`etat-${famille.etat}`));
                etatsVus.add(famille.etat);
            }
        }
        assert.deepEqual([...etatsVus].sort(), [0, 1, 2], 'the fixture shows all three states');
        const couleurs = await page.evaluate(() => ['etat-0', 'etat-1', 'etat-2'].map((c) =>
            getComputedStyle(document.querySelector(`.pastille.${c}`)).color));
        assert.equal(new Set(couleurs).size, 3, 'one colour per state');

        // With the keyboard alone: Tab to the first family, Enter opens it.
        let focalise = '';
        for (let i = 0; i < 30 && !focalise.startsWith('#/famille/'); ++i) {
            await page.keyboard.press('Tab');
            focalise = await page.evaluate(() => document.activeElement?.getAttribute('href') ?? '');
        }
        assert.ok(focalise.startsWith('#/famille/'), 'a family link takes the focus');
        await page.keyboard.press('Enter');
        await page.waitForFunction((f) => location.hash === f, focalise);
        await pret(page);
        await fermer();
    });

    await cas('family pages: values and units, labels, stale values, alarm counts, bars, battery', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page, '#/famille/capteurs/3');
        const carte = (id) => page.locator(`article.carte[data-id="${id}"]`);
        assert.equal((await carte(1).locator('.valeur-capteur').textContent()).trim(), '21,5 °C');
        assert.match(await carte(1).locator('.etats').textContent(), /1 alarme/);
        assert.equal(await carte(2).locator('.libelle').textContent(), 'Marche');
        assert.ok((await carte(3).getAttribute('class')).includes('perimee'));
        assert.match(await carte(3).textContent(), /valeur périmée/);
        assert.doesNotMatch(await carte(1).textContent(), /périmée/);

        await aller(page, '#/famille/reservoirs/4');
        assert.equal(await carte(1).locator('[role="meter"]').getAttribute('aria-valuenow'), '62');
        assert.match(await carte(1).textContent(), /62 %/);
        assert.match(await carte(1).locator('.pastille').first().textContent(), /normal/);

        await aller(page, '#/famille/batteries/5');
        assert.equal(await carte(1).locator('[role="meter"]').getAttribute('aria-valuenow'), '88');
        assert.match(await carte(1).textContent(), /87,5 %/);
        assert.match(await carte(1).textContent(), /12,90 V/);

        await aller(page, '#/famille/circuits/1');
        assert.equal(await carte(1).locator('input[type="range"]').inputValue(), '40');
        assert.equal(await carte(2).locator('[role="switch"]').getAttribute('aria-checked'), 'true');
        assert.match(await carte(1).textContent(), /12,6 V/);
        await aller(page, '#/famille/circuits/6');
        assert.match(await carte(5).locator('.etats').textContent(), /1 alarme/);
        await aller(page, '#/famille/circuits/2');
        assert.match(await carte(4).locator('.etats').textContent(), /disjoncté/);
        await fermer();
    });

    await cas('a value changed in the database appears on the family page within 2 s, without a reload', async () => {
        exiger_flux();
        const { page, fermer } = await ouvrir();
        await charger(page, '#/famille/capteurs/3');
        await en_direct(page);
        await page.evaluate(() => { window.memePage = true; });
        await page.waitForTimeout(500);
        mariadb('UPDATE TB_Capteurs SET Valeur = 23.7 WHERE Cle_primaire = 1');
        try {
            await page.waitForFunction(
                () => document.querySelector('article.carte[data-id="1"] .valeur-capteur')?.textContent.includes('23,7'),
                null, { timeout: 2000 });
            assert.equal(await page.evaluate(() => window.memePage), true, 'the page was not reloaded');
        } finally {
            mariadb('UPDATE TB_Capteurs SET Valeur = 21.5 WHERE Cle_primaire = 1');
        }
        await fermer();
    });

    await cas('the page speaks the feed protocol: token first, subjects, snapshots, changes, gaps, outages', async () => {
        // The browser's end of the feed, whatever the service offers: a peer
        // of the test's own answers the page's WebSocket.
        const jeton = 'j'.repeat(40);
        const { page, contexte, fermer } = await ouvrir({ stockage: { 'tidewell.jeton': jeton } });
        const connexions = [];
        await contexte.routeWebSocket(/\/flux$/, (ws) => {
            const connexion = { ws, recus: [], seq: 0 };
            connexions.push(connexion);
            ws.onMessage((texte) => connexion.recus.push(JSON.parse(texte)));
        });
        const envoyer = (connexion, message) => connexion.ws.send(JSON.stringify({ ...message, seq: ++connexion.seq }));
        const attendre = async (condition, quoi) => {
            for (let i = 0; i < 100 && !condition(); ++i) await page.waitForTimeout(50);
            assert.ok(condition(), quoi);
        };
        const texte_carte = (id) => page.locator(`article.carte[data-id="${id}"]`).textContent();

        const capteurs = await api('/elements?type=capteurs&famille=3');
        await charger(page, '#/famille/capteurs/3');
        // "bord" is the header's, followed on every view from the start; the
        // view's subjects may come in requests of their own.
        const de_la_vue = (sujets) => sujets.filter((s) => s !== 'bord').sort();
        const demandes_de_la_vue = (connexion) => de_la_vue(connexion.recus.filter((m) => m.type === 'abonner').flatMap((m) => m.sujets));
        await attendre(() => connexions[0] && demandes_de_la_vue(connexions[0]).length >= 2, 'token and subscription sent');
        const [premier, abonnement] = connexions[0].recus;
        assert.deepEqual({ ...premier, id: 0 }, { id: 0, type: 'jeton', jeton });
        assert.ok(Number.isInteger(premier.id) && Number.isInteger(abonnement.id));
        assert.equal(abonnement.type, 'abonner');
        assert.deepEqual(demandes_de_la_vue(connexions[0]), ['elements/capteurs/3', 'familles/capteurs']);

        const modifie = (valeur) => ({ ...capteurs.elements[0], valeur });
        envoyer(connexions[0], { type: 'instantane', sujet: 'elements/capteurs/3',
            donnees: { status: 'ok', elements: [modifie('30.0'), ...capteurs.elements.slice(1)] } });
        await page.waitForFunction(() => /30,0/.test(document.querySelector('article.carte[data-id="1"]').textContent));
        envoyer(connexions[0], { type: 'changement', sujet: 'elements/capteurs/3', elements: [modifie('31.5')] });
        await page.waitForFunction(() => /31,5/.test(document.querySelector('article.carte[data-id="1"]').textContent));
        assert.match(await texte_carte(2), /Marche/, 'the other cards stay');
        assert.equal(await page.locator('#etat-flux').textContent(), 'en direct');

        envoyer(connexions[0], { type: 'panne', message: "Can't connect to local server" });
        await page.waitForFunction(() => document.getElementById('etat-flux').dataset.etat === 'panne');
        assert.match(await page.locator('#contenu .erreur').first().textContent(), /injoignable.*Can't connect/);

        // A lost message (seq jumps): the page starts again and subscribes anew.
        connexions[0].seq += 2;
        envoyer(connexions[0], { type: 'changement', sujet: 'elements/capteurs/3', elements: [modifie('99.9')] });
        await attendre(() => connexions[1]?.recus.length >= 2, 'a new connection after the gap');
        assert.equal(connexions[1].recus[0].type, 'jeton');
        assert.deepEqual(de_la_vue(connexions[1].recus[1].sujets), ['elements/capteurs/3', 'familles/capteurs']);
        assert.doesNotMatch(await texte_carte(1), /99,9/, 'nothing applied after a gap');

        // Leaving the view leaves its subjects.
        await aller(page, '#/archives');
        await attendre(() => connexions[1].recus.some((m) => m.type === 'desabonner'), 'subjects left');
        assert.deepEqual([...connexions[1].recus.filter((m) => m.type === 'desabonner').flatMap((m) => m.sujets)].sort(),
            ['elements/capteurs/3', 'familles/capteurs']);

        // A set-point: asked, then shown in force once the feed reports it.
        await aller(page, '#/circuit/1/1');
        await attendre(() => connexions[1].recus.some((m) => m.type === 'abonner' && m.sujets.includes('elements/circuits/1')),
            'circuit subject');
        const circuits = await api('/elements?type=circuits&famille=1');
        const curseur = page.locator('input[type="range"]');
        const depart = Number(await curseur.inputValue());
        const reponse = page.waitForResponse((r) => r.url().endsWith('/elements/circuit/1'));
        await curseur.focus();
        await page.keyboard.press('ArrowRight');
        assert.equal((await reponse).status(), 200);
        assert.match(await page.locator('.retour').textContent(), new RegExp(`Demandé : ${depart + 1} %`));
        envoyer(connexions[1], { type: 'changement', sujet: 'elements/circuits/1',
            elements: [{ ...circuits.elements.find((c) => c.id === 1), consigne: depart + 1 }] });
        await page.waitForFunction((v) => document.querySelector('.retour').textContent.trim() === `En vigueur : ${v} %`, depart + 1);
        mariadb(`UPDATE TB_Circuits SET New_consigne = ${depart} WHERE Cle_primaire = 1`);
        await fermer();
    });

    let consigneEcrite = false;
    await cas('moving a set-point writes the requested set-point to the database', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page, '#/famille/circuits/1');
        const curseur = page.locator('article.carte[data-id="1"] input[type="range"]');
        const envoi = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/elements/circuit/1'));
        const reponse = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/elements/circuit/1'));
        await curseur.focus();
        for (let i = 0; i < 5; ++i) await page.keyboard.press('ArrowRight');
        // One request for the burst of key presses.
        assert.deepEqual((await envoi).postDataJSON(), { consigne: 45, old_consigne: 40 });
        assert.equal((await reponse).status(), 200);
        assert.equal(valeur_sql('SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 1'), '45');
        assert.match(await page.locator('article.carte[data-id="1"] .retour').textContent(),
            /En vigueur : 40 %.*Demandé : 45 %/);
        consigneEcrite = true;
        await fermer();
    });

    await cas('once the database holds the set-point in force, the page shows it', async () => {
        exiger_flux();
        assert.ok(consigneEcrite, 'the set-point was written');
        const { page, fermer } = await ouvrir();
        await charger(page, '#/circuit/1/1');
        await en_direct(page);
        const retour = page.locator('.retour');
        assert.match(await retour.textContent(), /En vigueur : 40 %/);
        // The acquisition software's part: the requested set-point comes into force.
        mariadb('UPDATE TB_Circuits SET Consigne = New_consigne, Old_consigne = 40 WHERE Cle_primaire = 1');
        await page.waitForFunction(() => /En vigueur : 45 %/.test(document.querySelector('.retour').textContent),
            null, { timeout: 5000 });
        assert.equal(await page.locator('input[type="range"]').inputValue(), '45');
        await fermer();
    });

    await cas('a circuit that events command asks for confirmation; a switch sends on and off', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page, '#/famille/circuits/1');
        const curseur = page.locator('article.carte[data-id="3"] input[type="range"]');
        const dialogue = page.locator('#dialogue-confirmation');
        let patchs = 0;
        page.on('request', (r) => { if (r.method() === 'PATCH') ++patchs; });

        await curseur.focus();
        await page.keyboard.press('ArrowLeft');
        await dialogue.waitFor({ state: 'visible' });
        assert.match(await dialogue.textContent(), /Liseuse.*validation des commandes activée.*29 %/s);
        await page.keyboard.press('Escape');
        await dialogue.waitFor({ state: 'hidden' });
        assert.equal(patchs, 0, 'nothing sent without confirmation');
        // The dialog's "close" event, which puts the slider back, comes as a
        // task of its own after the dialog is hidden.
        await page.waitForFunction(() => document.querySelector('article.carte[data-id="3"] input[type="range"]').value === '30',
            null, { timeout: 5000 }).catch(() => {});
        assert.equal(await curseur.inputValue(), '30', 'the slider goes back to the set-point in force');
        assert.equal(valeur_sql('SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 3'), '30');

        await curseur.focus();
        await page.keyboard.press('ArrowLeft');
        await dialogue.waitFor({ state: 'visible' });
        const reponse = page.waitForResponse((r) => r.url().endsWith('/elements/circuit/3'));
        await page.locator('#confirmer').click();
        assert.equal((await reponse).status(), 200);
        assert.equal(valeur_sql('SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 3'), '29');

        const interrupteur = page.locator('article.carte[data-id="2"] [role="switch"]');
        const arret = page.waitForRequest((r) => r.url().endsWith('/elements/circuit/2'));
        await interrupteur.focus();
        await page.keyboard.press('Space');
        assert.deepEqual((await arret).postDataJSON(), { consigne: 0, old_consigne: 100 });
        await page.waitForFunction(() => /Demandé : arrêt/.test(document.querySelector('article.carte[data-id="2"] .retour').textContent));
        assert.equal(valeur_sql('SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 2'), '0');
        await fermer();
    });

    await cas('a history chart holds the points of its answer, on local time; the CSV download has them', async () => {
        const { page, fermer } = await ouvrir();
        const reponse = page.waitForResponse((r) => r.url().includes('/mesures?'));
        await charger(page, '#/historique/capteurs/1?famille=3&periode=1');
        const serie = await (await reponse).json();
        assert.ok(serie.points.length > 20, `${serie.points.length} points`);
        await page.waitForSelector('.graphique canvas');
        const donnees = await page.evaluate(() =>
            window.Chart.getChart(document.querySelector('.graphique canvas')).data.datasets[0].data);
        assert.deepEqual(donnees, serie.points.map((p) => ({ x: p.t, y: p.v })));
        assert.match(await page.locator('h1').textContent(), /Température carré/);

        // Instants are shown in the browser's zone, not in UTC.
        const [local, utc] = await page.evaluate((t) => [
            new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' }).format(new Date(t)),
            new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium', timeZone: 'UTC' }).format(new Date(t)),
        ], serie.max.t);
        assert.notEqual(local, utc);
        assert.equal(await page.locator('[data-stat="max"] small').textContent(), local);
        const ticks = await page.evaluate(() => window.Chart.getChart(document.querySelector('.graphique canvas'))
            .scales.x.ticks.map((t) => t.label));
        const attendus = await page.evaluate((valeurs) => valeurs.map((v) =>
            new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(new Date(v))),
        await page.evaluate(() => window.Chart.getChart(document.querySelector('.graphique canvas')).scales.x.ticks.map((t) => t.value)));
        assert.deepEqual(ticks, attendus);

        const [telechargement] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Télécharger la série (CSV)' }).click(),
        ]);
        assert.match(telechargement.suggestedFilename(), /\.csv$/);
        const lignes = fs.readFileSync(await telechargement.path(), 'utf8').trimEnd().split('\r\n');
        assert.equal(lignes[0], 'instant_utc,"valeur (°C)"');
        assert.deepEqual(lignes.slice(1), serie.points.map((p) => `${new Date(p.t).toISOString()},${p.v}`));
        await fermer();
    });

    await cas('energy: the bars of the period and the ranking of the circuits', async () => {
        const { page, fermer } = await ouvrir();
        const reponse = page.waitForResponse((r) => r.url().includes('/energie?'));
        await charger(page, '#/energie/1?famille=5&periode=1');
        const rapport = await (await reponse).json();
        assert.ok(rapport.barres.length > 0 && rapport.comparatif.length === 3);
        await page.waitForSelector('.graphique canvas');
        const valeurs = await page.evaluate(() =>
            window.Chart.getChart(document.querySelector('.graphique canvas')).data.datasets[0].data);
        assert.deepEqual(valeurs, rapport.barres.map((b) => b.valeur_wh));
        const ordre = await page.locator('.classement li').evaluateAll((l) => l.map((e) => Number(e.dataset.id)));
        assert.deepEqual(ordre, rapport.comparatif.map((c) => c.id));
        assert.match(await page.locator('.classement li').first().textContent(), /Ventilation/);
        assert.match(await page.locator('h1').textContent(), /Services/);
        await fermer();
    });

    await cas('alarms of the last 24 hours or 7 days', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page, '#/alertes');
        assert.equal(await page.locator('ol.alertes li').count(), 3);
        assert.match(await page.locator('ol.alertes li').first().textContent(), /Cale.*déclenchée|déclenchée.*Cale/);
        await aller(page, '#/alertes?duree=7j');
        assert.equal(await page.locator('ol.alertes li').count(), 4);
        await fermer();
    });

    await cas('a new alarm arrives on the alarm page without a reload', async () => {
        exiger_flux();
        const { page, fermer } = await ouvrir();
        await charger(page, '#/alertes');
        await en_direct(page);
        await page.waitForTimeout(500);
        mariadb('INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES (UTC_TIMESTAMP(), 2, 6, 5)');
        await page.waitForFunction(() => document.querySelectorAll('ol.alertes li').length === 4, null, { timeout: 5000 });
        assert.match(await page.locator('ol.alertes li').first().textContent(), /terminée/);
        await fermer();
    });

    await cas('backups: sizes, download, deletion after confirmation, backup request', async () => {
        const premiere = '0123456789ab_260102_030405_0123456789abcdef.sql.gz.enc';
        const seconde = 'abcdef012345_260103_030405_fedcba9876543210.sql.gz.enc';
        const octets = randomBytes(3000);
        fs.mkdirSync(options.archives, { recursive: true });
        fs.writeFileSync(path.join(options.archives, premiere), octets);
        fs.writeFileSync(path.join(options.archives, seconde), Buffer.from('petite'));
        try {
            const { page, fermer } = await ouvrir();
            await charger(page, '#/archives');
            const ligne = (nom) => page.locator(`tr[data-nom="${nom}"]`);
            assert.match(await ligne(premiere).textContent(), /2,9 Kio/);
            assert.match(await ligne(seconde).textContent(), /6 o/);

            const [telechargement] = await Promise.all([
                page.waitForEvent('download'),
                ligne(premiere).getByRole('button', { name: 'Télécharger' }).click(),
            ]);
            assert.equal(telechargement.suggestedFilename(), premiere);
            assert.ok(fs.readFileSync(await telechargement.path()).equals(octets));

            const dialogue = page.locator('#dialogue-confirmation');
            await ligne(seconde).getByRole('button', { name: 'Supprimer' }).click();
            await page.locator('#infirmer').click();
            await dialogue.waitFor({ state: 'hidden' });
            assert.ok(fs.existsSync(path.join(options.archives, seconde)), 'kept when cancelled');
            await ligne(seconde).getByRole('button', { name: 'Supprimer' }).click();
            assert.match(await dialogue.textContent(), new RegExp(seconde));
            await page.locator('#confirmer').click();
            await ligne(seconde).waitFor({ state: 'detached' });
            assert.ok(!fs.existsSync(path.join(options.archives, seconde)));
            assert.equal(await ligne(premiere).count(), 1);

            mariadb("UPDATE TB_Systeme SET Valeur = '0' WHERE Nom = 'Demande_sauvegarde_bdd'");
            await page.getByRole('button', { name: 'Demander une sauvegarde' }).click();
            await page.waitForFunction(() => /Sauvegarde demandée/.test(document.querySelector('.message').textContent));
            assert.equal(valeur_sql("SELECT Valeur FROM TB_Systeme WHERE Nom = 'Demande_sauvegarde_bdd'"), '1');
            await fermer();
        } finally {
            fs.rmSync(path.join(options.archives, premiere), { force: true });
            fs.rmSync(path.join(options.archives, seconde), { force: true });
        }
    });

    await cas('without the chart library the page says so and shows the figures as a table', async () => {
        const { page, contexte, fermer } = await ouvrir({ permis: [/status of 404/] });
        await contexte.route('**/tableau/chart.js', (route) => route.fulfill({ status: 404, body: '' }));
        await charger(page, '#/historique/capteurs/1?famille=3&periode=1');
        await page.waitForSelector('.graphique .avis');
        assert.match(await page.locator('.graphique').textContent(), /Graphiques indisponibles/);
        assert.equal(await page.locator('details.donnees').getAttribute('open'), '');
        assert.ok(await page.locator('details.donnees tbody tr').count() > 20);
        await aller(page, '#/');
        assert.ok(await page.locator('li[data-id]').count() > 0, 'the other views work');
        await fermer();
    });

    await cas('night mode is kept across visits', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page);
        const fond = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const jour = await fond();
        await page.getByRole('button', { name: 'Mode nuit' }).click();
        assert.equal(await page.getAttribute('html', 'data-theme'), 'nuit');
        assert.equal(await page.getByRole('button', { name: 'Mode nuit' }).getAttribute('aria-pressed'), 'true');
        await page.reload();
        await pret(page);
        assert.equal(await page.getAttribute('html', 'data-theme'), 'nuit');
        const nuit = await fond();
        assert.notEqual(nuit, jour);
        const luminosite = nuit.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0);
        assert.ok(luminosite < 60, `dark background (${nuit})`);
        await fermer();
    });

    await cas('the header links the Signal K apps installed beside the service, and only them', async () => {
        const { page, fermer } = await ouvrir();
        await charger(page);
        const applis = page.getByRole('navigation', { name: 'Applications Signal K' });
        await applis.waitFor({ state: 'visible' });
        const liens = applis.getByRole('link');
        assert.deepEqual(await liens.allTextContents(), ['Cadran d\'essai']);
        await liens.first().click();
        await page.waitForURL(`${ORIGINE}/@essai/cadran/`);
        assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Cadran d\'essai');
        await fermer();
    });

    await cas('every view at phone and desktop widths: no sideways scrolling, screenshots, page weight', async () => {
        const vues = [
            ['accueil', '#/'],
            ['famille-circuits', '#/famille/circuits/1'],
            ['famille-capteurs', '#/famille/capteurs/3'],
            ['famille-reservoirs', '#/famille/reservoirs/4'],
            ['famille-batteries', '#/famille/batteries/5'],
            ['commande-circuit', '#/circuit/1/3'],
            ['historique', '#/historique/batteries/1?famille=5&periode=1&variable=soc'],
            ['energie', '#/energie/1?famille=5&periode=1'],
            ['alertes', '#/alertes?duree=7j'],
            ['archives', '#/archives'],
        ];
        fs.mkdirSync(options.captures, { recursive: true });
        const archive = path.join(options.archives, '0123456789ab_260102_030405_0123456789abcdef.sql.gz.enc');
        fs.writeFileSync(archive, randomBytes(123456));
        try {
            for (const largeur of [360, 1280]) {
                // A stored token, so that the header offers the token dialog.
                const { page, fermer } = await ouvrir({ largeur, hauteur: largeur === 360 ? 740 : 900,
                    stockage: { 'tidewell.jeton': 'capture' } });
                // What the page's own files weigh, every view visited (the chart library aside).
                const poids = new Map();
                const poidsDecode = new Map();
                page.on('response', async (reponse) => {
                    const adresse = new URL(reponse.url());
                    if (adresse.pathname.startsWith('/tableau/') && !adresse.pathname.endsWith('/chart.js') && reponse.status() === 200) {
                        poidsDecode.set(adresse.pathname, (await reponse.body()).length);
                        poids.set(adresse.pathname, (await reponse.request().sizes()).responseBodySize);
                    }
                });
                await charger(page);
                for (const [nom, fragment] of vues) {
                    await aller(page, fragment);
                    if (await page.locator('.graphique').count()) await page.waitForSelector('.graphique canvas, .graphique .vide');
                    const debord = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
                    assert.ok(debord <= 0, `${nom} at ${largeur} px scrolls sideways by ${debord} px`);
                    await page.screenshot({ path: path.join(options.captures, `${nom}-${largeur}.png`), fullPage: true });
                }
                await page.getByRole('button', { name: 'Mode nuit' }).click();
                await aller(page, '#/famille/circuits/1');
                await page.screenshot({ path: path.join(options.captures, `nuit-famille-circuits-${largeur}.png`), fullPage: true });
                await page.getByRole('button', { name: 'Mode nuit' }).click();
                await page.getByRole('button', { name: 'Jeton' }).click();
                await page.locator('#dialogue-jeton').waitFor({ state: 'visible' });
                await page.screenshot({ path: path.join(options.captures, `jeton-${largeur}.png`) });
                await page.locator('#annuler-jeton').click();
                const total = [...poids.values()].reduce((a, b) => a + b, 0);
                const totalDecode = [...poidsDecode.values()].reduce((a, b) => a + b, 0);
                assert.ok(poids.size >= 10, `${poids.size} files weighed`);
                assert.ok(total <= POIDS_MAX, `the page's files weigh ${total} bytes on the wire (limit ${POIDS_MAX})`);
                assert.ok(totalDecode <= POIDS_MAX_DECODE, `the page's files weigh ${totalDecode} bytes inflated (limit ${POIDS_MAX_DECODE})`);
                if (largeur === 360) console.log(`        page weight without the chart library: ${total} bytes on the wire, ${totalDecode} inflated, in ${poids.size} files`);
                await fermer();
            }
        } finally {
            fs.rmSync(archive, { force: true });
        }
    });
}

async function cas_jetons(jetons) {
    await cas('a 401 brings the token prompt; the token then opens the views, and is kept', async () => {
        const { page, contexte, fermer } = await ouvrir({ permis: [/status of 401/] });
        await page.goto(`${ORIGINE}/tableau/`);
        const dialogue = page.locator('#dialogue-jeton');
        await dialogue.waitFor({ state: 'visible' });
        assert.match(await page.locator('#raison-jeton').textContent(), /demande un jeton/);
        await page.locator('#champ-jeton').fill(jetons.commande);
        await page.keyboard.press('Enter');
        await pret(page);
        assert.equal(await dialogue.isVisible(), false);
        assert.ok(await page.locator('section[aria-labelledby="titre-circuits"] li[data-id]').count() > 0);
        assert.equal(await page.evaluate(() => localStorage.getItem('tidewell.jeton')), jetons.commande);

        // Kept: another page of the same browser asks nothing.
        const autre = await contexte.newPage();
        let requetesSansJeton = 0;
        autre.on('request', (r) => {
            if (!new URL(r.url()).pathname.startsWith('/tableau/') && !r.headers().authorization) ++requetesSansJeton;
        });
        await autre.goto(`${ORIGINE}/tableau/#/famille/circuits/1`);
        await pret(autre);
        assert.equal(await autre.locator('#dialogue-jeton').isVisible(), false);
        assert.ok(await autre.locator('article.carte').count() > 0);
        assert.equal(requetesSansJeton, 0, 'every request carries the token');
        await fermer();
    });

    await cas('without Signal K apps the header shows no list of them', async () => {
        const { page, fermer } = await ouvrir({ stockage: { 'tidewell.jeton': jetons.lecture } });
        const liste = page.waitForResponse((r) => new URL(r.url()).pathname === '/skServer/webapps');
        await charger(page);
        assert.deepEqual(await (await liste).json(), []);
        assert.equal(await page.locator('#applis-signalk').isHidden(), true);
        assert.equal(await page.getByRole('navigation', { name: 'Applications Signal K' }).count(), 0);
        await fermer();
    });

    await cas('a refused token is asked again; an error of scope is shown as answered', async () => {
        const { page, fermer } = await ouvrir({ permis: [/status of 40[13]/], stockage: { 'tidewell.jeton': 'x'.repeat(40) } });
        await page.goto(`${ORIGINE}/tableau/#/famille/circuits/1`);
        await page.locator('#dialogue-jeton').waitFor({ state: 'visible' });
        assert.match(await page.locator('#raison-jeton').textContent(), /refusé.*jeton absent ou inconnu/);
        await page.locator('#champ-jeton').fill(jetons.lecture);
        await page.locator('#formulaire-jeton button[type="submit"]').click();
        await pret(page);
        await page.locator('article.carte[data-id="2"] [role="switch"]').click();
        const erreur = page.locator('article.carte[data-id="2"] .erreur');
        await erreur.waitFor({ state: 'visible' });
        assert.equal(await erreur.textContent(), 'Erreur 403 : droit insuffisant');
        assert.match(await page.locator('article.carte[data-id="2"] .retour').textContent(), /En vigueur : marche/);
        await fermer();
    });

    await cas('the feed opens with the stored token', async () => {
        exiger_flux();
        const { page, fermer } = await ouvrir({ stockage: { 'tidewell.jeton': jetons.lecture } });
        await charger(page, '#/famille/capteurs/3');
        await en_direct(page);
        await page.waitForTimeout(500);
        mariadb('UPDATE TB_Capteurs SET Valeur = 24.1 WHERE Cle_primaire = 1');
        try {
            await page.waitForFunction(
                () => document.querySelector('article.carte[data-id="1"] .valeur-capteur')?.textContent.includes('24,1'),
                null, { timeout: 2000 });
        } finally {
            mariadb('UPDATE TB_Capteurs SET Valeur = 21.5 WHERE Cle_primaire = 1');
        }
        await fermer();
    });
}

// ------------------------------------------- French, units, night mode, small faults

// The views an owner opens, one family of each kind and the fixture's own
// (a speed near zero, tanks of known fluids); the views the header links are
// added as the page lists them, so that a new one is checked too.
const VUES_FORME = [
    '#/',
    '#/famille/circuits/1',
    '#/famille/capteurs/3',
    '#/famille/capteurs/800',
    '#/famille/reservoirs/4',
    '#/famille/reservoirs/801',
    '#/famille/batteries/5',
    '#/circuit/1/3',
    '#/historique/batteries/1?famille=5&periode=1&variable=soc',
    '#/historique/capteurs/800?famille=800&periode=1',
    '#/energie/1?famille=5&periode=1',
    '#/alertes',
    '#/alertes?duree=7j',
    '#/archives',
];
const TAILLES_FORME = [{ nom: 'phone', largeur: 390, hauteur: 844 }, { nom: 'desktop', largeur: 1280, hauteur: 900 }];
// axe-core, served to the page from its own origin: its security policy runs
// no inline script.
const ADRESSE_AXE = `${ORIGINE}/tableau/essai-axe.min.js`;

// Every view of VUES_FORME and of the header, in turn; `verifier(page, fragment)`
// after each has shown its data (and its chart).
async function parcourir_vues(page, verifier) {
    await charger(page, VUES_FORME[0]);
    const entete = await page.locator('header a[href^="#/"]').evaluateAll((liens) => liens.map((l) => l.getAttribute('href')));
    const fragments = [...new Set([...VUES_FORME, ...entete])];
    for (const fragment of fragments) {
        if (fragment !== VUES_FORME[0]) await aller(page, fragment);
        if (await page.locator('.graphique').count()) await page.waitForSelector('.graphique canvas, .graphique .vide, .graphique .avis');
        await verifier(page, fragment);
    }
}

// The serious and critical violations axe-core finds on the page as it stands.
async function violations_axe(page) {
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ url: ADRESSE_AXE });
    return page.evaluate(async () => {
        const resultat = await window.axe.run(document, { resultTypes: ['violations'] });
        return resultat.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => ({ id: v.id, cibles: v.nodes.map((n) => n.target.join(' ')) }));
    });
}

// The colours `couleurs` (any CSS colour text) that are not of the night
// palette: red must lead, and nothing bright may be near-white, green, blue
// or yellow.
async function hors_palette_nuit(page, couleurs) {
    return page.evaluate((liste) => {
        const essai = document.createElement('span');
        document.body.append(essai);
        const hors = liste.filter(([, couleur]) => {
            essai.style.color = '';
            essai.style.color = couleur;
            const [r, g, b] = getComputedStyle(essai).color.match(/[\d.]+/g).map(Number);
            return g > r + 8 || b > r + 8 || (r > 110 && g > 0.85 * r);
        });
        essai.remove();
        return hors.map(([quoi, couleur]) => `${quoi}: ${couleur}`);
    }, couleurs);
}

// The pixels of `element` as drawn that are not of the night palette (the
// same rule as above): a few examples and their share.
async function pixels_hors_palette_nuit(page, element) {
    const image = (await element.screenshot()).toString('base64');
    return page.evaluate(async (base64) => {
        const octets = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([octets], { type: 'image/png' }));
        const toile = new OffscreenCanvas(bitmap.width, bitmap.height);
        const contexte = toile.getContext('2d');
        contexte.drawImage(bitmap, 0, 0);
        const { data } = contexte.getImageData(0, 0, bitmap.width, bitmap.height);
        let hors = 0;
        const exemples = new Set();
        for (let i = 0; i < data.length; i += 4) {
            const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
            if (g > r + 8 || b > r + 8 || (r > 110 && g > 0.85 * r)) {
                ++hors;
                if (exemples.size < 4) exemples.add(`rgb(${r}, ${g}, ${b})`);
            }
        }
        return { part: hors / (data.length / 4), exemples: [...exemples] };
    }, image);
}

// French number and date texts, and what an English browser would write.
const NOMBRE_ANGLAIS = /\d\.\d|\b[AP]M\b|\d\/\d\d\/\d\d\b/;
const MOINS_ZERO = /(^|[^\p{L}\p{N}])[-−]0(,0*)?(?![\p{N},])/u;

async function cas_forme() {
    const dossier = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-forme-'));
    fs.mkdirSync(path.join(dossier, 'applis'));
    let service = await demarrer_service(undefined, path.join(dossier, 'applis'));
    const archive = path.join(options.archives, '0123456789ab_260102_030405_0123456789abcdef.sql.gz.enc');
    fs.mkdirSync(options.archives, { recursive: true });
    fs.writeFileSync(archive, randomBytes(2345));
    try {
        await cas('axe-core finds no serious or critical fault on any view, by day and by night, on a phone and a desktop', async () => {
            const axe = fs.readFileSync(new URL('node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
            const fautes = [];
            let vues = 0;
            for (const nuit of [false, true]) {
                for (const taille of TAILLES_FORME) {
                    // A stored token, so that the header offers the token dialog, checked last.
                    const { page, contexte, fermer } = await ouvrir({
                        largeur: taille.largeur, hauteur: taille.hauteur,
                        stockage: { 'tidewell.jeton': 'axe', ...(nuit ? { 'tidewell.nuit': '1' } : {}) },
                    });
                    await contexte.route(ADRESSE_AXE, (route) => route.fulfill({ body: axe, contentType: 'text/javascript' }));
                    const verifier = async (p, quoi) => {
                        ++vues;
                        assert.equal(await p.getAttribute('html', 'data-theme'), nuit ? 'nuit' : null);
                        for (const { id, cibles } of await violations_axe(p)) {
                            fautes.push(`${nuit ? 'night' : 'day'} ${taille.nom} ${quoi}: ${id} on ${cibles.length} element(s): `
                                + `${cibles.slice(0, 6).join(' | ')}${cibles.length > 6 ? ' | …' : ''}`);
                        }
                    };
                    await parcourir_vues(page, verifier);
                    await page.getByRole('button', { name: 'Jeton' }).click();
                    await page.locator('#dialogue-jeton').waitFor({ state: 'visible' });
                    await verifier(page, 'token dialog');
                    await page.locator('#annuler-jeton').click();
                    await fermer();
                }
            }
            assert.ok(vues >= 4 * VUES_FORME.length, `${vues} views checked`);
            assert.deepEqual(fautes, [], `axe-core violations:\n${fautes.join('\n')}`);
        });

        await cas('night mode: the controls, links, focus ring and charts in the red palette', async () => {
            const { page, fermer } = await ouvrir({ stockage: { 'tidewell.nuit': '1' } });
            await charger(page, '#/famille/circuits/1');
            const hors = [];
            const pixels = async (quoi, element) => {
                const { part, exemples } = await pixels_hors_palette_nuit(page, element);
                if (part > 0.01) hors.push(`${quoi}: ${Math.round(part * 100)} % of its pixels (${exemples.join(', ')})`);
            };
            await pixels('slider', page.locator('article.carte[data-id="1"] input[type="range"]'));
            await pixels('switch on', page.locator('article.carte[data-id="2"] .glissiere'));
            const couleurs = await page.evaluate(() => {
                const style = (selecteur) => getComputedStyle(document.querySelector(selecteur));
                return [
                    ['link', style('.liens a').color],
                    ['button text', style('#bouton-nuit').color],
                    ['button background', style('#bouton-nuit').backgroundColor],
                    ['button border', style('#bouton-nuit').borderTopColor],
                    ['slider accent', style('input[type="range"]').accentColor],
                ];
            });
            await page.locator('article.carte[data-id="2"] [role="switch"]').focus();
            await page.keyboard.press('Shift+Tab');
            await page.keyboard.press('Tab');
            couleurs.push(['focus ring', await page.evaluate(() => getComputedStyle(document.activeElement).outlineColor)]);
            await aller(page, '#/famille/circuits/2');
            await pixels('switch off', page.locator('article.carte[data-id="4"] .glissiere'));
            await aller(page, '#/archives');
            couleurs.push(['main button', await page.locator('#contenu button.principal').evaluate((b) => getComputedStyle(b).backgroundColor)]);
            await aller(page, '#/historique/batteries/1?famille=5&periode=1&variable=soc');
            await page.waitForSelector('.graphique canvas');
            couleurs.push(...await page.evaluate(() => {
                const graphique = window.Chart.getChart(document.querySelector('.graphique canvas'));
                const serie = graphique.data.datasets[0];
                return [['chart line', serie.borderColor], ['chart fill', serie.backgroundColor],
                    ['chart ticks', graphique.options.scales.y.ticks.color], ['chart title', graphique.options.scales.y.title.color]];
            }));
            await page.screenshot({ path: path.join(options.captures, 'nuit-historique-1280.png'), fullPage: true });
            hors.push(...await hors_palette_nuit(page, couleurs.filter(([, c]) => c !== 'auto')));
            assert.deepEqual(hors, [], 'out of the night palette');
            await fermer();
        });

        await cas('French numbers, dates and units under an English browser, and never "-0"', async () => {
            const { page, fermer } = await ouvrir({ langue: 'en-US' });
            assert.equal(await page.evaluate(() => navigator.language), 'en-US');
            const texte = async (selecteur) => (await page.locator(selecteur).textContent()).trim();
            await parcourir_vues(page, async (p, fragment) => {
                const contenu = await p.locator('#contenu').innerText();
                assert.doesNotMatch(contenu, NOMBRE_ANGLAIS, `${fragment} writes a number or a date the English way`);
                assert.doesNotMatch(contenu, MOINS_ZERO, `${fragment} writes a "-0"`);
            });

            await aller(page, '#/famille/batteries/5');
            assert.match(await texte('article.carte[data-id="1"]'), /87,5 %.*12,90 V/s);
            await aller(page, '#/famille/capteurs/800');
            assert.equal(await texte('article.carte[data-id="800"] .valeur-capteur'), '0,0 nd');

            const reponse = page.waitForResponse((r) => r.url().includes('/mesures?'));
            await aller(page, '#/historique/capteurs/800?famille=800&periode=1');
            const serie = await (await reponse).json();
            assert.ok(serie.min.v < 0 && serie.min.v > -0.05, `a minimum a hair below zero (${serie.min.v})`);
            assert.equal(await texte('[data-stat="min"]'), `0,0 nd${await texte('[data-stat="min"] small')}`);
            assert.match(await texte('h1'), /Vitesse surface.*\(nd\)/);
            const attendu = await page.evaluate((t) => new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'medium' })
                .format(new Date(t)), serie.min.t);
            assert.match(attendu, /^\d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d$/);
            assert.equal(await texte('[data-stat="min"] small'), attendu);
            await page.waitForSelector('.graphique canvas');
            const graphique = await page.evaluate(() => {
                const g = window.Chart.getChart(document.querySelector('.graphique canvas'));
                return {
                    locale: g.options.locale,
                    titre: g.options.scales.y.title.display ? g.options.scales.y.title.text : null,
                    x: g.scales.x.ticks.map((t) => [t.value, t.label]),
                    y: g.scales.y.ticks.map((t) => t.label),
                    bulle: g.options.plugins.tooltip.callbacks.label({ parsed: { y: -0.04 } }),
                };
            });
            assert.equal(graphique.locale, 'fr-FR');
            assert.equal(graphique.titre, 'nd', 'the value axis names its unit');
            assert.equal(graphique.bulle, '0,0 nd');
            assert.ok(graphique.y.every((l) => !MOINS_ZERO.test(l) && !/\./.test(l)), `value axis: ${graphique.y}`);
            const heures = await page.evaluate((valeurs) => valeurs.map((v) =>
                new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' }).format(new Date(v))), graphique.x.map(([v]) => v));
            assert.deepEqual(graphique.x.map(([, l]) => l), heures);

            await aller(page, '#/energie/1?famille=5&periode=1');
            await page.waitForSelector('.graphique canvas');
            const energie = await page.evaluate(() => {
                const g = window.Chart.getChart(document.querySelector('.graphique canvas'));
                const graduation = g.options.scales.y.ticks.callback;
                return {
                    locale: g.options.locale,
                    y: g.scales.y.ticks.map((t) => t.label),
                    kwh: [graduation(1500, 0, [{ value: 0 }, { value: 2500 }]), graduation(2500, 1, [{ value: 0 }, { value: 2500 }])],
                    bulles: [g.options.plugins.tooltip.callbacks.label({ parsed: { y: 12.25 } }),
                        g.options.plugins.tooltip.callbacks.label({ parsed: { y: 1234.5 } })],
                };
            });
            assert.equal(energie.locale, 'fr-FR');
            assert.ok(energie.y.length > 1 && energie.y.every((l) => /^\d[\d\u202f]*(,\d+)? Wh$/.test(l)), `energy axis: ${energie.y}`);
            assert.deepEqual(energie.kwh, ['1,5 kWh', '2,5 kWh']);
            assert.deepEqual(energie.bulles, ['12,3 Wh', '1,23 kWh']);
            await fermer();
        });

        await cas('tank colours follow the fluid; capacities in litres', async () => {
            const { page, fermer } = await ouvrir();
            const carte = (id) => page.locator(`article.carte[data-id="${id}"]`);
            // The level's word, the colour of its pill and of its bar.
            const niveau = (id) => carte(id).evaluate((c) => {
                const pastille = c.querySelector('.etats .pastille');
                return {
                    mot: pastille.textContent,
                    pastille: getComputedStyle(pastille).color,
                    barre: getComputedStyle(c.querySelector('.barre .remplissage')).backgroundColor,
                };
            });
            const couleur = (variable) => page.evaluate((v) => {
                const essai = document.createElement('span');
                essai.style.color = `var(${v})`;
                document.body.append(essai);
                const resultat = getComputedStyle(essai).color;
                essai.remove();
                return resultat;
            }, variable);
            await charger(page, '#/famille/reservoirs/801');
            const [attention, normal, accent] = [await couleur('--etat-1'), await couleur('--etat-0'), await couleur('--accent')];
            // Fresh water at 7 %, black water at 85 %, grey water at 30 %.
            assert.deepEqual(await niveau(800), { mot: 'niveau bas', pastille: attention, barre: attention });
            assert.deepEqual(await niveau(801), { mot: 'presque plein', pastille: attention, barre: attention });
            assert.deepEqual(await niveau(802), { mot: 'normal', pastille: normal, barre: normal });
            assert.equal(await carte(800).locator('dd').last().textContent(), '200 L');
            await page.screenshot({ path: path.join(options.captures, 'reservoirs-fluides-1280.png'), fullPage: true });
            await aller(page, '#/famille/reservoirs/4');
            assert.equal(await carte(1).locator('dd').last().textContent(), '400 L');
            // A fault of the tank's own keeps its word; a low level is said beside it.
            // The view's first answer may be the service's last read from
            // before the write, when its change log has not told it yet: the
            // feed then brings the change.
            const premierMot = (mot) => page.waitForFunction((m) => document.querySelector(
                'article.carte[data-id="800"] .etats .pastille')?.textContent === m, mot, { timeout: 10000 });
            mariadb('UPDATE TB_Reservoirs SET Etat_entrees = 1 WHERE Cle_primaire = 800');
            try {
                await aller(page, '#/famille/reservoirs/801');
                await premierMot('défaut');
                assert.deepEqual(await carte(800).locator('.etats .pastille').allTextContents(),
                    ['défaut', 'niveau bas', 'entrée en défaut']);
            } finally {
                mariadb('UPDATE TB_Reservoirs SET Etat_entrees = 0 WHERE Cle_primaire = 800');
            }
            // Back to its level alone before another page reads it.
            await premierMot('niveau bas');
            await fermer();

            // Without the boat summary (an older service), no fluid is known:
            // no level is judged, every bar keeps the neutral colour.
            const sans = await ouvrir({ permis: [/status of 404/] });
            await sans.contexte.route('**/elements/bord', (route) => route.fulfill({ status: 404, contentType: 'application/json',
                body: '{"status":"erreur","message":"route inconnue"}' }));
            await charger(sans.page, '#/famille/reservoirs/801');
            for (const id of [800, 801, 802]) {
                const { mot, barre } = await sans.page.locator(`article.carte[data-id="${id}"]`).evaluate((c) => ({
                    mot: c.querySelector('.etats .pastille').textContent,
                    barre: getComputedStyle(c.querySelector('.barre .remplissage')).backgroundColor,
                }));
                assert.deepEqual({ mot, barre }, { mot: 'normal', barre: accent }, `tank ${id}`);
            }
            await sans.fermer();
        });

        await cas('breadcrumb names the family; the phone header stays in sight; touch targets of 44 px', async () => {
            const { page, fermer } = await ouvrir({ largeur: 390, hauteur: 844 });
            await charger(page, '#/circuit/1/3');
            const fil = page.locator('.fil a').nth(1);
            assert.equal(await fil.textContent(), 'Éclairage');
            assert.equal(await fil.getAttribute('href'), '#/famille/circuits/1');

            await aller(page, '#/historique/batteries/1?famille=5&periode=1&variable=soc');
            await page.locator('details.donnees summary').click();
            await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
            await page.waitForFunction(() => window.scrollY > 200);
            const entete = await page.locator('header.entete').boundingBox();
            assert.equal(entete.y, 0, 'the header stays at the top of the screen');
            assert.ok(await page.getByRole('link', { name: 'Alertes' }).isVisible());

            const petits = [];
            await parcourir_vues(page, async (p, fragment) => {
                const tailles = await p.locator('#contenu').evaluate((contenu) =>
                    [...contenu.querySelectorAll('a[href], button, summary, input, select')]
                        .filter((e) => e.getClientRects().length > 0)
                        .map((e) => [e.textContent.trim() || e.getAttribute('aria-label') || e.tagName, e.getBoundingClientRect().height,
                            e.closest('#coup-doeil') !== null]));
                // The glance on home packs its rows to fit a phone's first
                // screen: its links keep the 24 px that a dense list needs.
                for (const [quoi, hauteur, dense] of tailles) {
                    if (hauteur < (dense ? 24 : 44)) petits.push(`${fragment} "${quoi}": ${hauteur} px`);
                }
            });
            assert.deepEqual(petits, [], 'touch targets under 44 px high');
            await fermer();
        });

        await cas('the token button shows only with a stored token', async () => {
            const sans = await ouvrir();
            await charger(sans.page);
            assert.equal(await sans.page.locator('#bouton-jeton').isHidden(), true, 'no token needed, none stored');
            await sans.fermer();
            const avec = await ouvrir({ stockage: { 'tidewell.jeton': 'j'.repeat(40) } });
            await charger(avec.page);
            assert.equal(await avec.page.getByRole('button', { name: 'Jeton' }).isVisible(), true, 'a token stored');
            await avec.fermer();
        });
    } finally {
        fs.rmSync(archive, { force: true });
        await arreter_service(service);
    }

    const jeton = randomBytes(24).toString('hex');
    fs.writeFileSync(path.join(dossier, 'jetons'), `lecture ${jeton} forme\n`, { mode: 0o600 });
    service = await demarrer_service(path.join(dossier, 'jetons'), path.join(dossier, 'applis'));
    try {
        await cas('the token button shows once the service asked for a token', async () => {
            const { page, fermer } = await ouvrir({ permis: [/status of 401/] });
            await page.goto(`${ORIGINE}/tableau/`);
            await page.locator('#dialogue-jeton').waitFor({ state: 'visible' });
            await page.locator('#annuler-jeton').click();
            await page.locator('#bouton-jeton').waitFor({ state: 'visible' });
            await page.getByRole('button', { name: 'Jeton' }).click();
            await page.locator('#champ-jeton').fill(jeton);
            await page.keyboard.press('Enter');
            await pret(page);
            assert.ok(await page.locator('section[aria-labelledby="titre-circuits"] li[data-id]').count() > 0);
            await fermer();
        });
    } finally {
        await arreter_service(service);
        fs.rmSync(dossier, { recursive: true, force: true });
    }
}

// -------------------------------------------------------------------- run

async function principal() {
    preparer_base();
    navigateur = await chromium.launch({
        executablePath: CHROMIUM,
        // Playwright gives the browser a fresh profile directory of its own
        // (--user-data-dir) and removes it at the end.
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const dossierJetons = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-navigateur-'));
    try {
        let service = await demarrer_service(undefined, creer_applis(path.join(dossierJetons, 'applis')));
        try {
            fluxPresent = await flux_disponible();
            console.log(`live feed: ${fluxPresent ? 'present' : 'absent (its cases are skipped)'}`);
            await cas_acces_libre();
        } finally {
            await arreter_service(service);
        }

        const jetons = { lecture: randomBytes(24).toString('hex'), commande: randomBytes(24).toString('hex') };
        const fichier = path.join(dossierJetons, 'jetons');
        fs.writeFileSync(fichier, `lecture ${jetons.lecture} navigateur\ncommande ${jetons.commande} navigateur\n`, { mode: 0o600 });
        fs.mkdirSync(path.join(dossierJetons, 'sans-applis'));
        service = await demarrer_service(fichier, path.join(dossierJetons, 'sans-applis'));
        try {
            await cas_jetons(jetons);
        } finally {
            await arreter_service(service);
        }
        await cas_accueil();
        await cas_forme();
    } finally {
        await navigateur.close();
        fs.rmSync(dossierJetons, { recursive: true, force: true });
    }
    console.log(`${bilan.reussis} passed, ${bilan.echoues} failed, ${bilan.sautes} skipped`);
    return bilan.echoues === 0 ? 0 : 1;
}

principal().then((code) => process.exit(code), (erreur) => {
    console.error(erreur.stack ?? String(erreur));
    process.exit(1);
});

// ------------------------------------------------------- the boat at a glance

// The home's glance, the alarms active now, stale data and pending commands,
// against a service of their own that knows the tanks' fluids (signalk.map).
const CARTE_SIGNALK = path.join(path.dirname(new URL(import.meta.url).pathname), 'signalk.map');

function demarrer_service_bord() {
    return commun.demarrer_service({ ...IDENTITE, executable: options.executable, env: { TIDEWELL_SIGNALK_MAP: CARTE_SIGNALK } });
}

// A number as the page writes it ("1 234,5 W" -> 1234.5).
function nombre_lu(texte) {
    const chiffres = texte.replace(/[\s\u00a0\u202f]/g, '').replace(/\u2212/g, '-').match(/-?\d+(,\d+)?/);
    assert.ok(chiffres, `a number in "${texte}"`);
    return Number(chiffres[0].replace(',', '.'));
}

// The rows of `sql` as objects keyed by the given names (NULL gives null).
function lignes_sql(sql, noms) {
    return mariadb(sql).split('\n').filter(Boolean).map((ligne) => Object.fromEntries(
        ligne.split('\t').map((v, i) => [noms[i], v === 'NULL' ? null : Number.isNaN(Number(v)) ? v : Number(v)])));
}

const SQL_ALARMES_ACTIVES = 'SELECT Cle_primaire FROM TB_Events WHERE Validite=1 AND Alarme_source>0 AND Etat_test=1 ORDER BY Cle_primaire';
const ids_alarmes_actives = () => lignes_sql(SQL_ALARMES_ACTIVES, ['id']).map((l) => l.id);
const ids_de = (page, selecteur) => page.locator(selecteur).evaluateAll((l) => l.map((e) => Number(e.dataset.id)).sort((a, b) => a - b));
const TAILLES = [{ largeur: 390, hauteur: 844 }, { largeur: 1280, hauteur: 900 }];

async function verifier_coup_doeil(page) {
    const champ = (selecteur, nom) => page.locator(`${selecteur} [data-champ="${nom}"]`);
    const batteries = lignes_sql('SELECT Cle_primaire, Soc, Tension, Courant_differentiel, Autonomie, Temperature FROM TB_Batteries',
        ['id', 'soc', 'tension', 'courant', 'autonomie', 'temperature']);
    assert.deepEqual(await ids_de(page, '.bord-batteries li[data-id]'), batteries.map((b) => b.id).sort((a, b) => a - b));
    for (const b of batteries) {
        const ligne = `.bord-batteries li[data-id="${b.id}"]`;
        assert.equal(nombre_lu(await champ(ligne, 'soc').textContent()), Math.round(b.soc), `battery ${b.id} charge`);
        if (b.courant === null) {
            assert.equal(await champ(ligne, 'courant').count(), 0, `battery ${b.id}: no current`);
            assert.equal(await champ(ligne, 'temperature').count(), 0, `battery ${b.id}: no temperature`);
            continue;
        }
        const courant = await champ(ligne, 'courant').textContent();
        assert.equal(nombre_lu(courant), Math.round(Math.abs(b.courant) * 10) / 10);
        assert.match(courant, b.courant > 0 ? /en charge$/ : /en décharge$/);
        assert.equal(nombre_lu(await champ(ligne, 'puissance').textContent()), Math.round(Math.abs(b.courant * b.tension)));
        // Time to go only while the bank discharges.
        const minutes = Math.round(b.autonomie * 60);
        if (b.courant < 0) {
            assert.match(await champ(ligne, 'autonomie').textContent(),
                new RegExp(`${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}`));
        } else {
            assert.equal(await champ(ligne, 'autonomie').count(), 0, `battery ${b.id} charges: no time to go`);
        }
        if (b.temperature === null) assert.equal(await champ(ligne, 'temperature').count(), 0, `battery ${b.id}: no probe`);
        else assert.equal(nombre_lu(await champ(ligne, 'temperature').textContent()), b.temperature);
    }
    const reservoirs = lignes_sql('SELECT Cle_primaire, Niveau, Capacite FROM TB_Reservoirs', ['id', 'niveau', 'capacite']);
    assert.deepEqual(await ids_de(page, '.bord-reservoirs li[data-id]'), reservoirs.map((r) => r.id).sort((a, b) => a - b));
    for (const r of reservoirs) {
        const ligne = `.bord-reservoirs li[data-id="${r.id}"]`;
        assert.equal(nombre_lu(await champ(ligne, 'niveau').textContent()), Math.round(r.niveau));
        const litres = await champ(ligne, 'litres').textContent();
        assert.equal(nombre_lu(litres), Math.round(r.niveau * r.capacite / 100), `tank ${r.id} litres`);
        // The black-water tank (signalk.map) is read as what it holds.
        assert.match(litres, [702, 801, 802].includes(r.id) ? /L contenus$/ : /L restants$/);
    }
    assert.equal(nombre_lu(await champ('.bord-consommation h2', 'total').textContent()),
        Math.round(Number(valeur_sql('SELECT SUM(Tension * Intensite) FROM TB_Circuits'))));
    const gros = lignes_sql('SELECT Cle_primaire, Tension * Intensite FROM TB_Circuits ORDER BY 2 DESC, 1 LIMIT 5', ['id', 'w']);
    assert.deepEqual(await page.locator('.bord-consommation li[data-id]').evaluateAll((l) => l.map((e) => Number(e.dataset.id))),
        gros.map((c) => c.id));
    for (const c of gros) {
        assert.equal(nombre_lu(await champ(`.bord-consommation li[data-id="${c.id}"]`, 'puissance').textContent()), Math.round(c.w));
    }
    // Home shows the three newest and a link to the others.
    const actives = ids_alarmes_actives();
    const montrees = await ids_de(page, '.bord-alarmes li[data-id]');
    assert.equal(montrees.length, Math.min(actives.length, 3));
    assert.ok(montrees.every((id) => actives.includes(id)), `${montrees} among ${actives}`);
    assert.equal(await page.locator('.bord-alarmes a[href="#/alertes"]').count(), actives.length > 3 ? 1 : 0);
    assert.equal(await page.locator('.bord-alarmes [data-champ="nombre"]').textContent(), String(actives.length));
    assert.equal(await page.locator('#compte-alarmes').getAttribute('data-nombre'), String(actives.length));
}

async function cas_accueil() {
    let service = await demarrer_service_bord();
    try {
        fluxPresent = await flux_disponible();

        await cas('home at a glance holds what the database holds, on one phone screen and beside the families on a desktop', async () => {
            for (const { largeur, hauteur } of TAILLES) {
                const { page, fermer } = await ouvrir({ largeur, hauteur });
                await charger(page);
                await verifier_coup_doeil(page);
                const [coupDoeil, familles] = await page.evaluate(() => ['#coup-doeil', '.grille-types'].map((s) => {
                    const r = document.querySelector(s).getBoundingClientRect();
                    return { haut: r.top, bas: r.bottom, gauche: r.left, droite: r.right };
                }));
                assert.ok(coupDoeil.bas <= hauteur, `at ${largeur} px the glance ends at ${coupDoeil.bas} px, below the screen (${hauteur})`);
                if (largeur >= 1024) {
                    assert.ok(familles.gauche >= coupDoeil.droite && Math.abs(familles.haut - coupDoeil.haut) < 2,
                        'the families stand beside the glance');
                } else {
                    assert.ok(familles.haut >= coupDoeil.bas, 'the families come below the glance');
                }
                // An alarm names its source and leads to its card.
                const alarme = page.locator('.bord-alarmes li[data-id="701"] a');
                assert.match(await alarme.textContent(), /Batterie de démarrage chaude.*Démarrage/);
                await alarme.click();
                await page.waitForFunction(() => location.hash === '#/famille/batteries/771?element=701');
                await pret(page);
                assert.match(await page.locator('article.carte[data-id="701"]').getAttribute('class'), /ciblee/);
                // The header's count is on every view, and leads to the alarms.
                assert.equal(await page.locator('#compte-alarmes').getAttribute('data-nombre'), String(ids_alarmes_actives().length));
                await page.locator('#compte-alarmes').click();
                await page.waitForFunction(() => location.hash === '#/alertes');
                await pret(page);
                await fermer();
            }
        });

        await cas('a database change reaches home within 2 s; the alarms active now follow the events table', async () => {
            exiger_flux();
            const { page, fermer } = await ouvrir({ largeur: 390, hauteur: 844 });
            await charger(page);
            await en_direct(page);
            await page.waitForTimeout(500);
            try {
                mariadb(`UPDATE TB_Batteries SET Soc = 41.6, Courant_differentiel = 5.25 WHERE Cle_primaire = 701;
                         UPDATE TB_Reservoirs SET Niveau = 80 WHERE Cle_primaire = 701;
                         UPDATE TB_Circuits SET Tension = 230, Intensite = 3 WHERE Cle_primaire = 703;
                         UPDATE TB_Events SET Etat_test = 1 WHERE Cle_primaire = 702`);
                await page.waitForFunction((nombre) =>
                    document.querySelector('.bord-batteries li[data-id="701"] [data-champ="soc"]')?.textContent.startsWith('42')
                    && document.querySelector('.bord-alarmes [data-champ="nombre"]')?.textContent === nombre,
                String(ids_alarmes_actives().length), { timeout: 2000 });
                await verifier_coup_doeil(page);
                assert.match(await page.locator('.bord-batteries li[data-id="701"] [data-champ="courant"]').textContent(), /en charge$/);

                // The alarm view lists the same alarms; one cleared leaves it.
                await page.locator('#compte-alarmes').click();
                await pret(page);
                assert.deepEqual(await ids_de(page, 'ul.alarmes-actives li[data-id]'), ids_alarmes_actives());
                assert.match(await page.locator('ul.alarmes-actives li[data-id="702"]').textContent(), /Gasoil bas.*Gasoil/);
                mariadb('UPDATE TB_Events SET Etat_test = 0 WHERE Cle_primaire = 702');
                await page.locator('ul.alarmes-actives li[data-id="702"]').waitFor({ state: 'detached', timeout: 2000 });
                assert.deepEqual(await ids_de(page, 'ul.alarmes-actives li[data-id]'), ids_alarmes_actives());
                assert.equal(await page.locator('#compte-alarmes').getAttribute('data-nombre'), String(ids_alarmes_actives().length));
            } finally {
                mariadb(`UPDATE TB_Batteries SET Soc = 64.2, Courant_differentiel = -8.5 WHERE Cle_primaire = 701;
                         UPDATE TB_Reservoirs SET Niveau = 35 WHERE Cle_primaire = 701;
                         UPDATE TB_Circuits SET Tension = 0, Intensite = 0 WHERE Cle_primaire = 703;
                         UPDATE TB_Events SET Etat_test = 0 WHERE Cle_primaire = 702`);
            }
            await fermer();
        });

        await cas('a red state leads to its cause: a card\'s alarms, a family\'s faulty card', async () => {
            const { page, fermer } = await ouvrir();
            await charger(page, '#/famille/circuits/6');
            const lien = page.locator('article.carte[data-id="5"] a.cause');
            assert.equal(await lien.getAttribute('href'), '#/alertes?type=circuits&source=5');
            await lien.click();
            await pret(page);
            assert.match(await page.locator('ul.alarmes-actives li.ciblee').textContent(), /Ventilation bloquée/);
            assert.equal(await page.locator('ul.alarmes-actives li.ciblee').count(), 1);

            // Cuisine is red from its tripped oven.
            await aller(page, '#/');
            const cuisine = page.locator('section[aria-labelledby="titre-circuits"] li[data-id="2"] a');
            assert.equal(await cuisine.locator('.pastille').textContent(), 'défaut');
            await cuisine.click();
            await page.waitForFunction(() => location.hash === '#/famille/circuits/2?cause=defaut');
            await pret(page);
            assert.match(await page.locator('article.carte[data-id="4"]').getAttribute('class'), /ciblee/);
            await fermer();
        });

        await cas('with the feed down the values fade under "Dernière mise à jour"; a view that cannot load says so, with a retry', async () => {
            exiger_flux();
            const { page, fermer } = await ouvrir({ largeur: 390, hauteur: 844,
                permis: [/ERR_CONNECTION_REFUSED/, /^WebSocket connection to '.*\/flux' failed/] });
            await charger(page);
            await en_direct(page);
            const bandeau = page.locator('#bandeau-perime');
            assert.equal(await bandeau.isHidden(), true);
            const couleur = () => page.locator('.bord-batteries [data-champ="soc"]').first().evaluate((e) => getComputedStyle(e).color);
            const vive = await couleur();

            await arreter_service(service);
            await bandeau.waitFor({ state: 'visible', timeout: 10000 });
            const texte = await bandeau.textContent();
            assert.match(texte, /^Dernière mise à jour \d{2}:\d{2}:\d{2}$/);
            // The time of the last values, on the page's clock.
            const ecart = await page.evaluate((t) => {
                const [hh, mm, ss] = t.match(/\d{2}:\d{2}:\d{2}/)[0].split(':').map(Number);
                const maintenant = new Date();
                const secondes = (maintenant.getHours() * 3600 + maintenant.getMinutes() * 60 + maintenant.getSeconds())
                    - (hh * 3600 + mm * 60 + ss);
                return (secondes + 86400) % 86400;
            }, texte);
            assert.ok(ecart <= 15, `the last update was ${ecart} s ago`);
            assert.notEqual(await couleur(), vive, 'the values fade');
            assert.equal(await page.locator('#contenu').getAttribute('data-perime'), '');

            // A view whose module never came: French words, and a retry.
            await page.evaluate(() => { location.hash = '#/archives'; });
            await page.getByRole('heading', { name: 'Vue indisponible' }).waitFor({ timeout: 15000 });
            const message = await page.locator('#contenu .erreur').textContent();
            assert.match(message, /n'a pas pu être chargée/);
            assert.doesNotMatch(await page.locator('#contenu').textContent(), /fail|fetch|module|import|error/i);

            service = await demarrer_service_bord();
            await page.getByRole('button', { name: 'Réessayer' }).click();
            await page.getByRole('heading', { name: 'Vue indisponible' }).waitFor({ state: 'detached', timeout: 15000 });
            // The feed comes back after its wait (at most 30 s), and the notice goes.
            await bandeau.waitFor({ state: 'hidden', timeout: 40000 });
            assert.equal(await page.locator('#contenu').getAttribute('data-perime'), null);
            await fermer();
        });

        await cas('a pending command outlives its view; it resolves when the set-point is applied, or says after 15 s that it was not', async () => {
            exiger_flux();
            const { page, fermer } = await ouvrir();
            const carte = 'article.carte[data-id="702"]';
            const retour = () => page.locator(`${carte} .retour`).textContent();
            const envoyer_pas = async () => {
                const reponse = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/elements/circuit/702'));
                await page.locator(`${carte} input[type="range"]`).focus();
                await page.keyboard.press('ArrowRight');
                assert.equal((await reponse).status(), 200);
                return Date.now();
            };
            try {
                await charger(page, '#/famille/circuits/770');
                await en_direct(page);
                await envoyer_pas();
                assert.match(await retour(), /En vigueur : 50 %.*Demandé : 51 %, en attente/);
                await aller(page, '#/alertes');
                await aller(page, '#/famille/circuits/770');
                assert.match(await retour(), /En vigueur : 50 %.*Demandé : 51 %, en attente/, 'shown again on coming back');
                assert.equal(await page.locator(`${carte} input[type="range"]`).inputValue(), '51');
                // The acquisition side applies it.
                mariadb('UPDATE TB_Circuits SET Old_consigne = Consigne, Consigne = New_consigne WHERE Cle_primaire = 702');
                await page.waitForFunction((s) => document.querySelector(`${s} .retour`).textContent.trim() === 'En vigueur : 51 %',
                    carte, { timeout: 5000 });

                // Not applied: given up after 15 s, even away from the view.
                const envoi = await envoyer_pas();
                assert.match(await retour(), /Demandé : 52 %/);
                await aller(page, '#/alertes');
                await aller(page, '#/famille/circuits/770');
                const erreur = page.locator(`${carte} .erreur`);
                await erreur.waitFor({ state: 'visible', timeout: 25000 });
                assert.ok(Date.now() - envoi >= 14000, `given up after ${Date.now() - envoi} ms`);
                assert.equal(await erreur.textContent(), 'la commande n\'a pas été appliquée');
                assert.equal((await retour()).trim(), 'En vigueur : 51 %');
                assert.equal(await page.locator(`${carte} input[type="range"]`).inputValue(), '51');
            } finally {
                mariadb('UPDATE TB_Circuits SET Consigne = 50, Old_consigne = 50, New_consigne = 50 WHERE Cle_primaire = 702');
            }
            await fermer();
        });
    } finally {
        await arreter_service(service);
    }
}
