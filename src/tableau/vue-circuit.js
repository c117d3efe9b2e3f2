// One circuit's control on a page of its own: its state, its measures and
// its set-point, followed live through its family's feed subject.

import { chemin, lire } from './api.js';
import { carte } from './cartes.js';
import { abonner } from './flux.js';
import { h, remplacer } from './outils.js';

export async function afficher(conteneur, { captures: [familleTexte, idTexte], signal }) {
    const famille = Number(familleTexte);
    const id = Number(idTexte);
    const [reponse, familles] = await Promise.all([
        lire(chemin('elements', { type: 'circuits', famille }), signal),
        // Only for the family's name in the breadcrumb.
        lire(chemin('elements/familles', { type: 'circuits' }), signal).catch(() => null),
    ]);
    signal.throwIfAborted();
    const circuit = reponse.elements.find((c) => c.id === id);
    const nomFamille = familles?.familles?.find((f) => f.id === famille)?.nom || `Famille ${famille}`;
    const fil = h('p', { class: 'fil' }, h('a', { href: '#/' }, 'Le bord'), ' › ',
        h('a', { href: `#/famille/circuits/${famille}` }, nomFamille), ' › Commande');
    if (!circuit) {
        remplacer(conteneur, fil, h('h1', {}, 'Circuit introuvable'),
            h('p', {}, `Aucun circuit ${id} affiché dans la famille ${famille}.`));
        return undefined;
    }
    document.title = `${circuit.nom} · Tidewell`;
    const vue = carte('circuits', circuit, famille, { seul: true });
    vue.racine.classList.add('carte-seule');
    remplacer(conteneur, fil, h('h1', {}, 'Commande du circuit'), vue.racine);
    return abonner(`elements/circuits/${famille}`, (message) => {
        if (message.type === 'instantane' && message.donnees?.status === 'ok') {
            const nouveau = message.donnees.elements.find((c) => c.id === id);
            if (nouveau) vue.maj(nouveau);
        } else if (message.type === 'changement') {
            const nouveau = message.liste.find((c) => c.id === id);
            if (nouveau) vue.maj(nouveau);
        }
    });
}
