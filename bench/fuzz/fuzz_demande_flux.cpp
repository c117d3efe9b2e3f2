// A "/flux" client's request: a request the reading accepts names each
// subject once, by the name the subject reader gives back, and a refusal
// always carries a message; the same request read twice reads the same.
#include "exiger.h"
#include "flux/messages.h"
#include "flux/sujets.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QString texte = texte_entree(donnees, taille);
    const Resultat<Demande, RefusDemande> demande = lire_demande(texte);
    if (!demande) {
        EXIGER(!demande.echec().message.isEmpty());
        return 0;
    }
    EXIGER(demande->type == TypeDemande::Jeton ? demande->sujets.isEmpty() : demande->jeton.isEmpty());
    QSet<QString> noms;
    for (const auto &[nom, sujet] : demande->sujets) {
        EXIGER(!noms.contains(nom));
        noms.insert(nom);
        // Never the Signal K subjects, which no client of the feed names.
        EXIGER(sujet.genre != GenreSujet::SignalK);
        const std::optional<Sujet> relu = lire_sujet(nom);
        EXIGER(relu && relu->genre == sujet.genre && relu->typeSource == sujet.typeSource
               && relu->idFamille == sujet.idFamille);
    }
    const Resultat<Demande, RefusDemande> encore = lire_demande(texte);
    EXIGER(encore && encore->id == demande->id && encore->type == demande->type
           && encore->sujets.size() == demande->sujets.size() && encore->jeton == demande->jeton);
    return 0;
}
