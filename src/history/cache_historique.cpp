#include "history/cache_historique.h"

#include "db/changements.h"
#include "web/parametres.h"

#include <QCache>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <variant>

namespace {

constexpr qint64 OCTETS_PAR_MIB = 1024 * 1024;
constexpr qint64 CACHE_HISTORIQUE_MAX_MIB = 4096;

const QString PREFIXE_RAPPORT = QStringLiteral("energie|");

struct Entree
{
    std::variant<SeauxSerie, RapportEnCache> valeur;
};

qint64 maintenant_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Etat
{
    QMutex verrou;
    // Off until the service sets its bound: a test program that does not
    // ask for it reads the database on every request, as without the cache.
    QCache<QString, Entree> entrees{0};
    bool suiviActif = false;
    std::chrono::milliseconds confiance{1000};
    quint64 tout = 0;
    QHash<QString, quint64> parTable;

    quint64 generation(const QSet<QString> &tables) const
    {
        quint64 somme = tout;
        for (const QString &table : tables)
            somme += parTable.value(table);
        return somme;
    }

    bool depend_de(const QString &cle, const QString &table) const
    {
        if (cle.startsWith(PREFIXE_RAPPORT))
            return tables_energie().contains(table);
        return cle.size() > table.size() && cle.startsWith(table) && cle.at(table.size()) == QLatin1Char('|');
    }

    // An entry read `lu` is trusted while the follower runs (it tells every
    // change), else for one feed period.
    bool digne_de_confiance(qint64 lu) const
    {
        return suiviActif || maintenant_ms() - lu < confiance.count();
    }

    void changer(const QSet<QString> &tables)
    {
        if (tables.isEmpty()) {
            ++tout;
            entrees.clear();
            return;
        }
        for (const QString &table : tables)
            ++parTable[table];
        const QList<QString> cles = entrees.keys();
        for (const QString &cle : cles) {
            for (const QString &table : tables) {
                if (depend_de(cle, table)) {
                    entrees.remove(cle);
                    break;
                }
            }
        }
    }

    void ranger(const QString &cle, Entree *entree, qint64 octets)
    {
        // QCache makes room for the whole cost even when it replaces an
        // entry of the same key, which would evict another entry for
        // nothing; above the bound the entry is not kept (QCache deletes it).
        entrees.remove(cle);
        entrees.insert(cle, entree, octets);
    }
};

Etat &etat()
{
    static Etat instance;
    return instance;
}

// Estimated bytes of an entry: its key, its values and the containers' own.
constexpr qint64 FRAIS_ENTREE = 128;

qint64 octets(const QString &cle, const SeauxSerie &seaux)
{
    return FRAIS_ENTREE + cle.size() * 2 + seaux.points.size() * qint64(sizeof(PointSeau));
}

qint64 octets(const QString &cle, const RapportEnCache &rapport)
{
    return FRAIS_ENTREE + cle.size() * 2 + (rapport.debut.size() + rapport.fin.size()) * 2
           + rapport.typeContenu.size() + rapport.corps.size();
}

} // namespace

Resultat<qint64> lire_reglage_cache_historique()
{
    const QString texte = qEnvironmentVariable("TIDEWELL_HISTORY_CACHE_MIB");
    if (texte.isEmpty())
        return CACHE_HISTORIQUE_DEFAUT_MIB * OCTETS_PAR_MIB;
    const std::optional<int> mib = entier_decimal(texte);
    if (!mib || *mib < 0 || *mib > CACHE_HISTORIQUE_MAX_MIB)
        return Echec{QStringLiteral("TIDEWELL_HISTORY_CACHE_MIB : entier de 0 à %1 attendu (Mio), reçu \"%2\"")
                         .arg(CACHE_HISTORIQUE_MAX_MIB)
                         .arg(texte)};
    return *mib * OCTETS_PAR_MIB;
}

void configurer_cache_historique(qint64 octetsMax, std::chrono::milliseconds periodeFlux)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    e.entrees.clear();
    e.entrees.setMaxCost(octetsMax);
    e.confiance = periodeFlux;
    ++e.tout;
}

void brancher_cache_historique(Changements &changements)
{
    {
        Etat &e = etat();
        const QMutexLocker verrou(&e.verrou);
        e.suiviActif = changements.actif();
    }
    // A switch of the follower is also told as a change of everything, after
    // the new state: what was kept under the other rule goes.
    changements.sur_etat([](bool actif) {
        Etat &e = etat();
        const QMutexLocker verrou(&e.verrou);
        e.suiviActif = actif;
    });
    changements.sur_changement([](const QSet<QString> &tables) {
        Etat &e = etat();
        const QMutexLocker verrou(&e.verrou);
        e.changer(tables);
    });
}

qint64 octets_cache_historique()
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    return e.entrees.totalCost();
}

bool cache_historique_actif()
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    return e.entrees.maxCost() > 0;
}

JetonLecture jeton_cache_historique(const QSet<QString> &tables)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    return {e.generation(tables), maintenant_ms()};
}

QString cle_serie(const QString &table, int id, int idVariable, int regroupement)
{
    return QStringLiteral("%1|%2|%3|%4").arg(table).arg(id).arg(idVariable).arg(regroupement);
}

QString cle_rapport(int idBatterie, int periode)
{
    return PREFIXE_RAPPORT + QStringLiteral("%1|%2").arg(idBatterie).arg(periode);
}

std::optional<SeauxSerie> seaux_en_cache(const QString &cle)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    const Entree *entree = e.entrees.object(cle);
    if (!entree)
        return std::nullopt;
    const SeauxSerie *seaux = std::get_if<SeauxSerie>(&entree->valeur);
    if (!seaux || !e.digne_de_confiance(seaux->lu)) {
        e.entrees.remove(cle);
        return std::nullopt;
    }
    return *seaux;
}

void ranger_seaux(const QString &cle, const QString &table, const JetonLecture &jeton, SeauxSerie seaux)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    if (e.entrees.maxCost() <= 0 || e.generation({table}) != jeton.generation)
        return;
    const qint64 taille = octets(cle, seaux);
    e.ranger(cle, new Entree{std::move(seaux)}, taille);
}

const QSet<QString> &tables_energie()
{
    // The battery, the energy variable, the boat's zone, the circuits and
    // their modules, and the records.
    static const QSet<QString> TABLES{QStringLiteral("TB_Batteries"),     QStringLiteral("TB_Variables"),
                                      QStringLiteral("TB_Configuration"), QStringLiteral("TB_Circuits"),
                                      QStringLiteral("TB_Modules_config"), QStringLiteral("TB_Mesures_circuits")};
    return TABLES;
}

std::optional<RapportEnCache> rapport_en_cache(const QString &cle)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    const Entree *entree = e.entrees.object(cle);
    if (!entree)
        return std::nullopt;
    const RapportEnCache *rapport = std::get_if<RapportEnCache>(&entree->valeur);
    if (!rapport || !e.digne_de_confiance(rapport->lu)) {
        e.entrees.remove(cle);
        return std::nullopt;
    }
    return *rapport;
}

void ranger_rapport(const QString &cle, const JetonLecture &jeton, RapportEnCache rapport)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    if (e.entrees.maxCost() <= 0 || e.generation(tables_energie()) != jeton.generation)
        return;
    rapport.lu = jeton.instant;
    const qint64 taille = octets(cle, rapport);
    e.ranger(cle, new Entree{std::move(rapport)}, taille);
}
