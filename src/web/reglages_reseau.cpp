#include "web/reglages_reseau.h"

#include "web/parametres.h"

namespace {

constexpr int DELAI_INACTIVITE_MAX_S = 24 * 3600;
constexpr int CONNEXIONS_MAX = 65535;

QString valeur_refusee(const char *nom, const QString &valeur, const QString &attendu)
{
    return QStringLiteral("Réglage invalide : %1=\"%2\" (%3)").arg(QLatin1StringView(nom), valeur, attendu);
}

// The whole number held by variable `nom`, when it lies in [min, max];
// `defaut` when the variable is unset or empty.
Resultat<int> entier_borne(const char *nom, int defaut, int min, int max)
{
    const QString valeur = qEnvironmentVariable(nom).trimmed();
    if (valeur.isEmpty())
        return defaut;
    const std::optional<int> entier = entier_decimal(valeur);
    if (!entier || *entier < min || *entier > max)
        return Echec{valeur_refusee(nom, valeur, QStringLiteral("un entier de %1 à %2 est attendu").arg(min).arg(max))};
    return *entier;
}

} // namespace

Resultat<ReglagesReseau> lire_reglages_reseau()
{
    ReglagesReseau reglages;

    const QString adresse = qEnvironmentVariable("TIDEWELL_LISTEN_ADDRESS").trimmed();
    if (!adresse.isEmpty()) {
        // An address literal only: a name could resolve to several addresses,
        // or to none at the next start.
        QHostAddress lue;
        if (!lue.setAddress(adresse))
            return Echec{valeur_refusee("TIDEWELL_LISTEN_ADDRESS", adresse,
                                        QStringLiteral("une adresse IPv4 ou IPv6 est attendue"))};
        reglages.adresse = lue;
    }

    const Resultat<int> delai = entier_borne("TIDEWELL_IDLE_TIMEOUT_S", 30, 1, DELAI_INACTIVITE_MAX_S);
    if (!delai)
        return Echec{delai.echec()};
    reglages.delaiInactivite = std::chrono::seconds(*delai);

    const Resultat<int> connexions = entier_borne("TIDEWELL_MAX_CONNECTIONS", 256, 1, CONNEXIONS_MAX);
    if (!connexions)
        return Echec{connexions.echec()};
    reglages.connexionsMax = *connexions;
    return reglages;
}
