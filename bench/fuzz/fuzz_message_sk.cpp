// A Signal K stream client's message and the stream's "subscribe" query: an
// accepted subscription entry has a path pattern and periods within their
// bounds, a put has its request id, path and value, a refusal a message;
// every pattern accepted can be matched against the server's paths.
#include "exiger.h"
#include "signalk/flux_signalk.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QString texte = texte_entree(donnees, taille);
    static const QStringList CHEMINS = {QStringLiteral("electrical.batteries.1.voltage"),
                                        QStringLiteral("electrical.switches.12.state"),
                                        QStringLiteral("tanks.freshWater.1.currentLevel"),
                                        QStringLiteral("notifications.tidewell.3")};

    const std::optional<QList<AbonnementSk>> requete = abonnements_de_requete(texte);
    EXIGER(requete.has_value() == (texte.isEmpty() || texte == QLatin1StringView("self") || texte == QLatin1StringView("all")
                                   || texte == QLatin1StringView("none")));

    const Resultat<MessageClientSk> message = lire_message_sk(texte);
    if (!message) {
        EXIGER(!message.echec().isEmpty());
        return 0;
    }
    for (const AbonnementSk &abonnement : message->abonner) {
        EXIGER(!abonnement.motif.isEmpty());
        EXIGER(abonnement.motif.size() <= LONGUEUR_MOTIF_SK_MAX);
        EXIGER(abonnement.periodeMs >= 100 && abonnement.periodeMs <= 24 * 3600 * 1000);
        EXIGER(abonnement.periodeMinMs >= 0 && abonnement.periodeMinMs <= 24 * 3600 * 1000);
        for (const QString &chemin : CHEMINS)
            (void)correspond(abonnement, chemin);
        // A pattern without "*" takes its own path.
        if (!abonnement.motif.contains(QLatin1Char('*')))
            EXIGER(correspond(abonnement, abonnement.motif));
    }
    for (const QString &motif : message->desabonner)
        EXIGER(!motif.isEmpty());
    if (message->idRequete) {
        EXIGER(!message->idRequete->isEmpty());
        EXIGER(!message->cheminPut.isEmpty());
        EXIGER(!message->valeurPut.isUndefined());
    }
    return 0;
}
