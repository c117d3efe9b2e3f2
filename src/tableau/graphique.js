// Charts with the system's Chart.js, served at "chart.js" beside the page.
// It is loaded on the first chart only, and it may be missing: then the
// views say so and show their figures as tables.

import { LANGUE, h, instant, nombre } from './outils.js';

let chargement = null;

// Resolves to the Chart constructor, or null when the library is absent.
export function charger_chart() {
    if (window.Chart) return Promise.resolve(window.Chart);
    if (!chargement) {
        chargement = new Promise((resoudre) => {
            const script = document.createElement('script');
            script.src = 'chart.js';
            script.addEventListener('load', () => resoudre(window.Chart ?? null));
            script.addEventListener('error', () => resoudre(null));
            document.head.append(script);
        });
    }
    return chargement;
}

export function avis_sans_graphique() {
    return h('p', { class: 'avis', role: 'note' },
        'Graphiques indisponibles : la bibliothèque Chart.js (paquet libjs-chart.js) n\'est pas installée '
        + 'sur le calculateur de bord. Les valeurs sont données en tableau.');
}

// Colours from the style sheet, so that night mode applies to charts too.
function couleurs() {
    const style = getComputedStyle(document.documentElement);
    const lire = (nom) => style.getPropertyValue(nom).trim();
    return { trait: lire('--accent'), texte: lire('--texte-doux'), grille: lire('--grille'), fond: lire('--accent-fond') };
}

const vivants = new Set();

function habiller(options) {
    const c = couleurs();
    for (const axe of Object.values(options.scales)) {
        axe.ticks.color = c.texte;
        axe.grid = { color: c.grille };
        if (axe.title) axe.title.color = c.texte;
    }
    return c;
}

window.addEventListener('tidewell:theme', () => {
    for (const graphique of vivants) {
        const c = habiller(graphique.options);
        const enBarres = graphique.config.type === 'bar';
        for (const serie of graphique.data.datasets) {
            serie.borderColor = c.trait;
            serie.backgroundColor = enBarres ? c.trait : c.fond;
        }
        graphique.update('none');
    }
});

// The tick format of a time axis that spans `etendueMs`.
function forme_axe(etendueMs) {
    if (etendueMs <= 36 * 3600e3) return 'heure';
    if (etendueMs <= 8 * 86400e3) return 'jour_heure';
    return 'jour';
}

function creer(Chart, toile, configuration) {
    const graphique = new Chart(toile, configuration);
    vivants.add(graphique);
    return {
        graphique,
        detruire() {
            vivants.delete(graphique);
            graphique.destroy();
        },
    };
}

// A line of `points` ({t, v}: milliseconds UTC, value) on a time axis read in
// the browser's local time; the value axis is titled with `unite`.
export function courbe(Chart, toile, { points, unite, precision, libelle }) {
    const premier = points[0]?.t ?? 0;
    const dernier = points.at(-1)?.t ?? 0;
    const forme = forme_axe(dernier - premier);
    const options = {
        locale: LANGUE,
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        parsing: false,
        normalized: true,
        interaction: { mode: 'index', intersect: false },
        plugins: {
            legend: { display: false },
            tooltip: {
                callbacks: {
                    title: (elements) => (elements.length ? instant(elements[0].parsed.x) : ''),
                    label: (element) => `${nombre(element.parsed.y, precision)} ${unite}`.trim(),
                },
            },
        },
        scales: {
            x: { type: 'linear', min: premier, max: dernier, ticks: { maxTicksLimit: 7, callback: (v) => instant(v, forme) } },
            y: {
                ticks: { callback: (v) => nombre(v, Math.min(precision, 2)) },
                title: { display: Boolean(unite), text: unite },
            },
        },
    };
    const c = habiller(options);
    return creer(Chart, toile, {
        type: 'line',
        data: {
            datasets: [{
                label: libelle,
                data: points.map((p) => ({ x: p.t, y: p.v })),
                borderColor: c.trait,
                backgroundColor: c.fond,
                borderWidth: 2,
                pointRadius: 0,
                fill: true,
                stepped: false,
            }],
        },
        options,
    });
}

// Bars with their labels (already in local time) and their values, written
// by `texte(valeur)` in the tooltips and `graduation(valeur, ecart)` on the
// value axis (`ecart`: the largest graduation, so that the whole axis takes
// one unit).
export function barres(Chart, toile, { libelles, valeurs, libelle, texte, graduation }) {
    const options = {
        locale: LANGUE,
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: {
            legend: { display: false },
            tooltip: { callbacks: { label: (element) => texte(element.parsed.y) } },
        },
        scales: {
            x: { ticks: { maxTicksLimit: 12, autoSkip: true } },
            y: {
                beginAtZero: true,
                ticks: {
                    callback: (v, i, graduations) => graduation(v, Math.max(...graduations.map((g) => Math.abs(g.value)))),
                },
            },
        },
    };
    const c = habiller(options);
    return creer(Chart, toile, {
        type: 'bar',
        data: { labels: libelles, datasets: [{ label: libelle, data: valeurs, backgroundColor: c.trait, borderWidth: 0 }] },
        options,
    });
}
