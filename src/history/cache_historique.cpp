#include "history/cache_historique.h"

#include "db/changements.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "web/parametres.h"

#include <QCache>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <limits>
#include <variant>
#include <vector>

namespace {

constexpr qint64 OCTETS_PAR_MIB = 1024 * 1024;
constexpr qint64 CACHE_HISTORIQUE_MAX_MIB = 4096;

const QString PREFIXE_RAPPORT = QStringLiteral("energie|");
const QString PREFIXE_SOURCE = QStringLiteral("source|");

// A resolved source and the instant of its read.
struct SourceGardee
{
    SourceMesure source;
    qint64 lu = 0;
};

using Valeur = std::variant<SeauxSerie, RapportEnCache, SourceGardee>;

struct Entree
{
    Valeur valeur;
};

// What a change can reach of an entry, known without looking the entry up
// (which would count as a use): the tables it was read from, and the first
// date (epoch seconds) of a row whose change touches it.
struct Portee
{
    QSet<QString> tables;
    qint64 dateMin = std::numeric_limits<qint64>::min();
};

// Buckets as the statement's DIV numbers them (dates after 1970).
qint64 seau_de(qint64 secondes, qint64 largeur)
{
    return secondes / largeur;
}

Portee portee(const QSet<QString> &tables, const Valeur &valeur)
{
    if (const SeauxSerie *seaux = std::get_if<SeauxSerie>(&valeur))
        return {tables, (seaux->dernier + 1) * seaux->largeur};
    if (const RapportEnCache *rapport = std::get_if<RapportEnCache>(&valeur)) {
        // Its statements take rows up to the end, included.
        const QDateTime fin = QDateTime::fromString(rapport->fin, FORMAT_DATE_SQL);
        return {tables, QDateTime(fin.date(), fin.time(), Qt::UTC).toSecsSinceEpoch() + 1};
    }
    // Read from rows without dates: any change reaches it.
    return {tables, std::numeric_limits<qint64>::max()};
}

qint64 maintenant_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Estimated bytes of an entry: its key, its values and the containers' own.
constexpr qint64 FRAIS_ENTREE = 128;

qint64 octets(const QString &cle, const Valeur &valeur)
{
    qint64 taille = FRAIS_ENTREE + cle.size() * 2;
    if (const SeauxSerie *seaux = std::get_if<SeauxSerie>(&valeur))
        return taille + seaux->points.size() * qint64(sizeof(PointSeau));
    if (const RapportEnCache *rapport = std::get_if<RapportEnCache>(&valeur))
        return taille + (rapport->debut.size() + rapport->fin.size()) * 2 + rapport->typeContenu.size()
               + rapport->corps.size();
    const SourceMesure &source = std::get<SourceGardee>(valeur).source;
    return taille + qint64(sizeof(SourceMesure))
           + (source.type.size() + source.nomTable.size() + source.tableElement.size()
              + source.colonneActuelle.size() + source.symboleUnite.size() + source.uniteStockee.size())
                 * 2;
}

struct Etat
{
    QMutex verrou;
    // Off until the service sets its bound: a test program that does not
    // ask for it reads the database on every request, as without the cache.
    QCache<QString, Entree> entrees{0};
    // By key, for the entries kept (and for some the cache has let go,
    // dropped as they are met).
    QHash<QString, Portee> portees;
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

    // An entry read `lu` is trusted while the follower runs (it tells every
    // change), else for one feed period.
    bool digne_de_confiance(qint64 lu) const
    {
        return suiviActif || maintenant_ms() - lu < confiance.count();
    }

    void vider()
    {
        entrees.clear();
        portees.clear();
    }

    void changer(const QSet<QString> &tables, const QHash<QString, QDateTime> &dates)
    {
        if (tables.isEmpty()) {
            ++tout;
            vider();
            return;
        }
        // A read under way keeps nothing of a told table, dated or not: what
        // it read may come before the change or after it.
        for (const QString &table : tables)
            ++parTable[table];
        // Series cut short, kept again once the walk is over.
        struct Reduite
        {
            QString cle;
            std::unique_ptr<Entree> entree;
            QSet<QString> lues;
        };
        std::vector<Reduite> reduites;
        for (auto it = portees.begin(); it != portees.end();) {
            if (!entrees.contains(it.key())) {
                it = portees.erase(it);
                continue;
            }
            // The earliest date told for the entry's tables; none: any row.
            bool atteinte = false;
            qint64 date = std::numeric_limits<qint64>::max();
            for (const QString &table : tables) {
                if (!it->tables.contains(table))
                    continue;
                atteinte = true;
                const auto datee = dates.constFind(table);
                date = datee == dates.cend() || !datee->isValid()
                           ? std::numeric_limits<qint64>::min()
                           : std::min(date, datee->toSecsSinceEpoch());
            }
            if (!atteinte || date >= it->dateMin) {
                ++it;
                continue;
            }
            const QString cle = it.key();
            QSet<QString> lues = std::move(it->tables);
            it = portees.erase(it);
            std::unique_ptr<Entree> entree(entrees.take(cle));
            SeauxSerie *seaux = std::get_if<SeauxSerie>(&entree->valeur);
            if (!seaux || date == std::numeric_limits<qint64>::min())
                continue;
            // The buckets before the one holding the date stay: the
            // transaction's other rows are dated from it on.
            const qint64 touche = seau_de(date, seaux->largeur);
            seaux->dernier = std::min(seaux->dernier, touche - 1);
            seaux->points.removeIf([touche](const PointSeau &point) { return point.seau >= touche; });
            if (seaux->premier <= seaux->dernier)
                reduites.push_back({cle, std::move(entree), std::move(lues)});
        }
        for (Reduite &reduite : reduites)
            ranger_sans_controle(reduite.cle, std::move(reduite.entree), reduite.lues);
    }

    // Keeps an entry read from `tables` (what it was read from).
    void ranger_sans_controle(const QString &cle, std::unique_ptr<Entree> entree, const QSet<QString> &lues)
    {
        // QCache makes room for the whole cost even when it replaces an
        // entry of the same key, which would evict another entry for
        // nothing; above the bound the entry is not kept (QCache deletes it).
        entrees.remove(cle);
        const qint64 taille = octets(cle, entree->valeur);
        Portee p = portee(lues, entree->valeur);
        if (entrees.insert(cle, entree.release(), taille))
            portees.insert(cle, std::move(p));
        // Keys the cache let go of, counted against those it keeps.
        if (portees.size() > 2 * entrees.size() + 64) {
            for (auto it = portees.begin(); it != portees.end();)
                it = entrees.contains(it.key()) ? std::next(it) : portees.erase(it);
        }
    }

    void ranger(const QString &cle, const QSet<QString> &lues, const JetonLecture &jeton, Valeur valeur)
    {
        if (entrees.maxCost() <= 0 || generation(lues) != jeton.generation)
            return;
        ranger_sans_controle(cle, std::make_unique<Entree>(Entree{std::move(valeur)}), lues);
    }

    // The entry `cle` of kind T, if kept and still trusted.
    template<typename T>
    std::optional<T> trouver(const QString &cle)
    {
        const Entree *entree = entrees.object(cle);
        if (!entree)
            return std::nullopt;
        const T *valeur = std::get_if<T>(&entree->valeur);
        if (!valeur || !digne_de_confiance(lu(*valeur))) {
            entrees.remove(cle);
            portees.remove(cle);
            return std::nullopt;
        }
        return *valeur;
    }

    static qint64 lu(const SeauxSerie &seaux) { return seaux.lu; }
    static qint64 lu(const RapportEnCache &rapport) { return rapport.lu; }
    static qint64 lu(const SourceGardee &source) { return source.lu; }
};

Etat &etat()
{
    static Etat instance;
    return instance;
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
    e.vider();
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
    changements.sur_changement_dates([](const QSet<QString> &tables, const QHash<QString, QDateTime> &dates) {
        Etat &e = etat();
        const QMutexLocker verrou(&e.verrou);
        e.changer(tables, dates);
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
    return e.trouver<SeauxSerie>(cle);
}

void ranger_seaux(const QString &cle, const QString &table, const JetonLecture &jeton, SeauxSerie seaux)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    e.ranger(cle, {table}, jeton, std::move(seaux));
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
    return e.trouver<RapportEnCache>(cle);
}

void ranger_rapport(const QString &cle, const JetonLecture &jeton, RapportEnCache rapport)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    rapport.lu = jeton.instant;
    e.ranger(cle, tables_energie(), jeton, std::move(rapport));
}

QString cle_source(int typeSource, int id, const QString &variable)
{
    return PREFIXE_SOURCE + QStringLiteral("%1|%2|%3").arg(typeSource).arg(id).arg(variable);
}

QSet<QString> tables_source(int typeSource)
{
    // Every kind reads its variable's unit and the display units.
    QSet<QString> tables{QStringLiteral("TB_Variables"), QStringLiteral("TB_Configuration")};
    switch (typeSource) {
    case TYPE_SOURCE_CAPTEUR:
        tables << QStringLiteral("TB_Capteurs");
        break;
    case TYPE_SOURCE_RESERVOIR:
        tables << QStringLiteral("TB_Reservoirs");
        break;
    case TYPE_SOURCE_CIRCUIT:
        tables << QStringLiteral("TB_Circuits") << QStringLiteral("TB_Modules_config");
        break;
    default:
        break;
    }
    return tables;
}

std::optional<SourceMesure> source_en_cache(const QString &cle)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    std::optional<SourceGardee> gardee = e.trouver<SourceGardee>(cle);
    if (!gardee)
        return std::nullopt;
    return std::move(gardee->source);
}

void ranger_source(const QString &cle, const QSet<QString> &tables, const JetonLecture &jeton,
                   const SourceMesure &source)
{
    Etat &e = etat();
    const QMutexLocker verrou(&e.verrou);
    e.ranger(cle, tables, jeton, SourceGardee{source, jeton.instant});
}
