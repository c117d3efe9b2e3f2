// History of one measured quantity over 1 h, 24 h, 7 d or 30 d: the chart
// of the answer's points on a local time axis, its minimum, maximum, mean
// and current value, and the series as a CSV file (instants in UTC, as the
// service gives them).

import { chemin, lire } from './api.js';
import { avis_sans_graphique, charger_chart, courbe } from './graphique.js';
import { PERIODES, h, instant, nombre, proposer_fichier, remplacer, titre_type } from './outils.js';

// Quantities of the kinds that have several; the first is the default.
const VARIABLES = {
    circuits: [['tension', 'Tension'], ['intensite', 'Intensité'], ['consigne', 'Consigne'], ['frequence', 'Fréquence']],
    batteries: [['soc', 'État de charge'], ['tension', 'Tension'], ['temperature', 'Température'],
        ['courant_differentiel', 'Courant différentiel'], ['courant_charge', 'Courant de charge'],
        ['courant_decharge', 'Courant de décharge'], ['soh', 'État de santé'], ['autonomie', 'Autonomie']],
};

function adresse(type, id, parametres) {
    return `#/historique/${type}/${id}?${new URLSearchParams(Object.entries(parametres).filter(([, v]) => v !== undefined && v !== null))}`;
}

function csv(points, unite) {
    const entete = `instant_utc,"valeur${unite ? ` (${unite.replace(/"/g, '""')})` : ''}"`;
    return [entete, ...points.map((p) => `${new Date(p.t).toISOString()},${p.v}`)].join('\r\n') + '\r\n';
}

export async function afficher(conteneur, { captures: [type, idTexte], parametres, signal }) {
    const id = Number(idTexte);
    const famille = parametres.get('famille');
    const periodeDemandee = Number(parametres.get('periode') ?? '1');
    const periode = PERIODES.some((p) => p.code === periodeDemandee) ? periodeDemandee : 1;
    const variables = VARIABLES[type];
    const variable = variables?.some(([cle]) => cle === parametres.get('variable')) ? parametres.get('variable') : variables?.[0][0];
    const libelleVariable = variables?.find(([cle]) => cle === variable)?.[1] ?? (type === 'reservoirs' ? 'Niveau' : 'Valeur');

    // The chart library loads while the service answers.
    const bibliotheque = charger_chart();
    const [serie, elements] = await Promise.all([
        lire(chemin('mesures', { type, id, periode, variable }), signal),
        famille ? lire(chemin('elements', { type, famille }), signal).catch(() => null) : null,
    ]);
    signal.throwIfAborted();
    const nom = elements?.elements?.find((e) => e.id === id)?.nom ?? `${titre_type(type)} ${id}`;
    document.title = `${nom} · historique · Tidewell`;

    const garder = { famille, variable };
    const navPeriodes = h('nav', { class: 'choix', 'aria-label': 'Période' }, PERIODES.map((p) =>
        h('a', { href: adresse(type, id, { ...garder, periode: p.code }), 'aria-current': p.code === periode ? 'page' : null }, p.mot)));
    const navVariables = variables ? h('nav', { class: 'choix', 'aria-label': 'Grandeur' }, variables.map(([cle, libelle]) =>
        h('a', { href: adresse(type, id, { famille, variable: cle, periode }), 'aria-current': cle === variable ? 'page' : null }, libelle))) : null;

    const { points, unite, precision } = serie;
    // The quantity with its unit, as the chart's title gives it: "Tension (V)".
    const grandeur = `${libelleVariable}${unite ? ` (${unite})` : ''}`;
    const avecUnite = (valeur) => `${nombre(valeur, precision)}${unite ? ` ${unite}` : ''}`;
    const statistiques = h('dl', { class: 'statistiques' },
        h('div', {}, h('dt', {}, 'Actuelle'), h('dd', { 'data-stat': 'actuelle' }, avecUnite(serie.valeur_actuelle))),
        serie.min ? h('div', {}, h('dt', {}, 'Minimum'), h('dd', { 'data-stat': 'min' }, avecUnite(serie.min.v),
            h('small', {}, instant(serie.min.t)))) : null,
        serie.max ? h('div', {}, h('dt', {}, 'Maximum'), h('dd', { 'data-stat': 'max' }, avecUnite(serie.max.v),
            h('small', {}, instant(serie.max.t)))) : null,
        serie.moyenne !== undefined ? h('div', {}, h('dt', {}, 'Moyenne'), h('dd', { 'data-stat': 'moyenne' }, avecUnite(serie.moyenne))) : null);

    const zone = h('div', { class: 'graphique' });
    const telecharger = h('button', { type: 'button', disabled: points.length === 0 }, 'Télécharger la série (CSV)');
    telecharger.addEventListener('click', () => proposer_fichier(
        `historique-${type}-${id}${variable ? `-${variable}` : ''}-${PERIODES[periode].mot.replace(' ', '')}.csv`,
        csv(points, unite), 'text/csv;charset=utf-8'));
    const tableau = h('details', { class: 'donnees' }, h('summary', {}, `Les ${points.length} points`),
        h('table', {}, h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Heure locale'), h('th', { scope: 'col' }, grandeur))),
            h('tbody', {}, points.map((p) => h('tr', {}, h('td', {}, instant(p.t)), h('td', {}, nombre(p.v, precision)))))));

    remplacer(conteneur,
        h('p', { class: 'fil' }, h('a', { href: '#/' }, 'Le bord'), ' › ',
            famille ? h('a', { href: `#/famille/${type}/${famille}` }, titre_type(type)) : titre_type(type), ' › Historique'),
        h('h1', {}, nom, h('small', {}, ` ${grandeur}`)),
        navVariables, navPeriodes, statistiques, zone, h('p', { class: 'actions' }, telecharger), tableau);

    if (points.length === 0) {
        remplacer(zone, h('p', { class: 'vide' }, 'Aucune mesure sur cette période.'));
        return undefined;
    }
    const Chart = await bibliotheque;
    signal.throwIfAborted();
    if (!Chart) {
        remplacer(zone, avis_sans_graphique());
        tableau.open = true;
        return undefined;
    }
    const toile = h('canvas', { role: 'img', 'aria-label': `${grandeur} de ${nom} sur ${PERIODES[periode].mot}` });
    remplacer(zone, toile);
    const graphique = courbe(Chart, toile, { points, unite, precision, libelle: libelleVariable });
    return () => graphique.detruire();
}
