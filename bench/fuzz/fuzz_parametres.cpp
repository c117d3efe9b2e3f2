// The query parameters of the handlers, read from a query string as the
// server gives it, and the circuit key of the command path: every number
// accepted is the integer the client wrote, and every word accepted is one
// of the fixed ones.
#include "elements/codes.h"
#include "exiger.h"
#include "history/periodes.h"
#include "history/variables.h"
#include "web/parametres.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

// An optionally signed run of ASCII digits, white space around it allowed,
// whose value is `valeur`.
bool ecrit_comme(const QString &texte, qint64 valeur)
{
    static const QRegularExpression ENTIER(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    if (!ENTIER.match(texte).hasMatch())
        return false;
    bool lu = false;
    return texte.trimmed().toLongLong(&lu) == valeur && lu;
}

void verifier_requete(const QUrlQuery &requete)
{
    const QString id = requete.queryItemValue(QStringLiteral("id"));
    const QString periode = requete.queryItemValue(QStringLiteral("periode"));
    if (const std::optional<IdPeriode> lu = lire_id_periode(requete)) {
        EXIGER(ecrit_comme(id, lu->id));
        EXIGER(ecrit_comme(periode, lu->periode));
        EXIGER(lu->periode >= 0 && lu->periode < int(DUREES_PERIODE.size()));
    }

    if (const std::optional<int> famille = lire_id_famille(requete))
        EXIGER(ecrit_comme(requete.queryItemValue(QStringLiteral("famille")), *famille));

    if (const std::optional<QString> depuis = lire_depuis(requete)) {
        EXIGER(depuis->size() == 19 && depuis_est_valide(*depuis));
        EXIGER(depuis->toUtf8() == depuis->toLatin1());
    }

    const QString type = requete.queryItemValue(QStringLiteral("type"));
    const std::optional<int> typeSource = type_source_du_mot(type);
    static const QStringList TYPES{QStringLiteral("circuits"), QStringLiteral("capteurs"),
                                   QStringLiteral("reservoirs"), QStringLiteral("batteries")};
    EXIGER(typeSource.has_value() == TYPES.contains(type));
    EXIGER(!typeSource || *typeSource == TYPES.indexOf(type) + 1);

    const QString variable = requete.queryItemValue(QStringLiteral("variable"));
    static const QStringList MOTS_CIRCUIT{QStringLiteral("consigne"), QStringLiteral("tension"),
                                          QStringLiteral("intensite"), QStringLiteral("frequence")};
    for (int source = TYPE_SOURCE_CIRCUIT; source <= TYPE_SOURCE_BATTERIE; ++source) {
        const std::optional<QString> lue = lire_variable_mesure(source, variable);
        if (source == TYPE_SOURCE_CIRCUIT)
            EXIGER(lue.has_value() == MOTS_CIRCUIT.contains(variable) && (!lue || *lue == variable));
        else if (source == TYPE_SOURCE_BATTERIE)
            EXIGER(!lue || (variable_batterie(*lue) != nullptr && (*lue == variable || variable.isEmpty())));
        else
            EXIGER(lue && lue->isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QByteArray octets(reinterpret_cast<const char *>(donnees), qsizetype(taille));
    // As the server builds a request's query: from the URL of its request line.
    verifier_requete(QUrlQuery(QUrl::fromEncoded(QByteArrayLiteral("http://127.0.0.1/mesures?") + octets)));
    verifier_requete(QUrlQuery(QString::fromUtf8(octets)));

    const QString cle = texte_entree(donnees, taille);
    if (const std::optional<int> circuit = lire_cle_circuit(cle))
        EXIGER(ecrit_comme(cle, *circuit));
    return 0;
}
