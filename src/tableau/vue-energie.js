// A battery's energy: the bars of the period and the ranking of the
// circuits it feeds, from the largest consumer down.

import { chemin, lire } from './api.js';
import { avis_sans_graphique, barres, charger_chart } from './graphique.js';
import { PERIODES, h, instant, nombre, remplacer } from './outils.js';

// How a bar's start is written, by period: 5-minute, hourly, 6-hour and
// daily bars.
const FORMES_BARRE = ['heure', 'heure', 'jour_heure', 'jour'];

function energie(wh) {
    return Math.abs(wh) >= 1000 ? `${nombre(wh / 1000, 2)} kWh` : `${nombre(wh, 0)} Wh`;
}

// A graduation of the energy axis: in kWh from 1 000 Wh up, in Wh below, the
// same unit on the whole axis (set by its largest graduation, `ecart`).
function graduation_energie(wh, ecart) {
    if (ecart >= 1000) return `${nombre(wh / 1000, ecart >= 10000 ? 0 : 1)} kWh`;
    return `${nombre(wh, ecart >= 10 ? 0 : 1)} Wh`;
}

export async function afficher(conteneur, { captures: [idTexte], parametres, signal }) {
    const id = Number(idTexte);
    const famille = parametres.get('famille');
    const periodeDemandee = Number(parametres.get('periode') ?? '1');
    const periode = PERIODES.some((p) => p.code === periodeDemandee) ? periodeDemandee : 1;

    // The chart library loads while the service answers.
    const bibliotheque = charger_chart();
    const [rapport, elements] = await Promise.all([
        lire(chemin('energie', { type: 'batteries', id, periode }), signal),
        famille ? lire(chemin('elements', { type: 'batteries', famille }), signal).catch(() => null) : null,
    ]);
    signal.throwIfAborted();
    const nom = elements?.elements?.find((b) => b.id === id)?.nom ?? `Batterie ${id}`;
    document.title = `${nom} · énergie · Tidewell`;

    const garder = famille ? `famille=${encodeURIComponent(famille)}&` : '';
    const navPeriodes = h('nav', { class: 'choix', 'aria-label': 'Période' }, PERIODES.map((p) =>
        h('a', { href: `#/energie/${id}?${garder}periode=${p.code}`, 'aria-current': p.code === periode ? 'page' : null }, p.mot)));

    const libelles = rapport.barres.map((b) => instant(b.debut, FORMES_BARRE[periode]));
    const zone = h('div', { class: 'graphique' });
    const tableBarres = h('details', { class: 'donnees' }, h('summary', {}, `Les ${rapport.barres.length} barres`),
        h('table', {}, h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Début (heure locale)'), h('th', { scope: 'col' }, 'Énergie'))),
            h('tbody', {}, rapport.barres.map((b) => h('tr', {}, h('td', {}, instant(b.debut)), h('td', {}, energie(b.valeur_wh)))))));

    const classement = rapport.comparatif.length === 0
        ? h('p', { class: 'vide' }, 'Aucune consommation enregistrée sur cette période.')
        : h('ol', { class: 'classement' }, rapport.comparatif.map((ligne) => {
            const part = h('span', { class: 'remplissage' });
            part.style.width = `${Math.max(0, Math.min(100, ligne.pourcentage))}%`;
            return h('li', { dataset: { id: ligne.id } },
                h('span', { class: 'nom' }, ligne.nom ?? `Circuit ${ligne.id} (supprimé)`),
                h('span', { class: 'valeur' }, `${energie(ligne.energie_wh)} · ${nombre(ligne.pourcentage, 1)} %`),
                h('span', { class: 'barre', 'aria-hidden': 'true' }, part));
        }));

    remplacer(conteneur,
        h('p', { class: 'fil' }, h('a', { href: '#/' }, 'Le bord'), ' › ',
            famille ? h('a', { href: `#/famille/batteries/${famille}` }, 'Batteries') : 'Batteries', ' › Énergie'),
        h('h1', {}, nom, h('small', {}, ' Énergie consommée')),
        navPeriodes,
        h('dl', { class: 'statistiques' }, h('div', {}, h('dt', {}, 'Total'), h('dd', { 'data-stat': 'total' }, energie(rapport.total_wh)))),
        zone, tableBarres,
        h('h2', {}, 'Circuits, du plus gourmand au plus sobre'), classement);

    if (rapport.barres.length === 0) {
        remplacer(zone, h('p', { class: 'vide' }, 'Aucune barre sur cette période.'));
        return undefined;
    }
    const Chart = await bibliotheque;
    signal.throwIfAborted();
    if (!Chart) {
        remplacer(zone, avis_sans_graphique());
        tableBarres.open = true;
        return undefined;
    }
    const toile = h('canvas', { role: 'img', 'aria-label': `Énergie consommée par barre, ${PERIODES[periode].mot}` });
    remplacer(zone, toile);
    const graphique = barres(Chart, toile, {
        libelles, valeurs: rapport.barres.map((b) => b.valeur_wh), libelle: 'Énergie',
        texte: (wh) => (Math.abs(wh) >= 1000 ? energie(wh) : `${nombre(wh, 1)} Wh`), graduation: graduation_energie,
    });
    return () => graphique.detruire();
}
