#include "sauvegarde.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>

namespace {

// Long enough for the demo boat's 30 days of history many times over: a
// dump still running after this is stuck.
constexpr int DELAI_MAX_MS = 10 * 60 * 1000;

// A value of an options file between double quotes, its quote and
// backslash characters escaped as the client library reads them.
QByteArray valeur_options(const QString &valeur)
{
    QByteArray texte = valeur.toUtf8();
    texte.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + texte + '"';
}

} // namespace

QString nouveau_nom_archive()
{
    QString machine = QString::fromLatin1(QSysInfo::machineUniqueId()).toLower();
    machine.remove(QRegularExpression(QStringLiteral("[^0-9a-f]")));
    machine = machine.left(12).leftJustified(12, QLatin1Char('0'));
    const QString quand = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyMMdd_HHmmss"));
    const QString hasard =
        QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    // The demo's archive is the compressed dump as is: it carries the name of
    // the installation's encrypted archives so that the service lists it.
    return QStringLiteral("%1_%2_%3.sql.gz.enc").arg(machine, quand, hasard);
}

Sauvegarde::Sauvegarde(const ParametresBdd &parametres, const QString &repertoire, QObject *parent)
    : QObject(parent), parametres_(parametres), repertoire_(repertoire)
{
    delai_.setSingleShot(true);
    connect(&delai_, &QTimer::timeout, this,
            [this] { finir(QStringLiteral("mariadb-dump sans fin après %1 s").arg(DELAI_MAX_MS / 1000)); });
}

Sauvegarde::~Sauvegarde()
{
    // Ended with the program: no half-written file is left behind.
    if (en_cours()) {
        disconnect(dump_, nullptr, this, nullptr);
        disconnect(gzip_, nullptr, this, nullptr);
        dump_->kill();
        gzip_->kill();
        dump_->waitForFinished(2000);
        gzip_->waitForFinished(2000);
        QFile::remove(cheminPartiel_);
    }
}

void Sauvegarde::lancer()
{
    if (en_cours())
        return;
    if (!QDir().mkpath(repertoire_)) {
        emit terminee(false, QStringLiteral("répertoire %1 impossible à créer").arg(repertoire_), 0);
        return;
    }
    options_ = std::make_unique<QTemporaryFile>();
    if (!options_->open()) {
        emit terminee(false, QStringLiteral("fichier d'options : ") + options_->errorString(), 0);
        return;
    }
    QByteArray options = "[client]\n";
    options += "user=" + valeur_options(parametres_.utilisateur) + '\n';
    options += "password=" + valeur_options(parametres_.motDePasse) + '\n';
    // localhost is the socket (MYSQL_UNIX_PORT), as for the service.
    options += "host=" + valeur_options(parametres_.hote) + '\n';
    options_->write(options);
    options_->flush();

    nom_ = nouveau_nom_archive();
    cheminPartiel_ = QDir(repertoire_).filePath(QLatin1Char('.') + nom_ + QStringLiteral(".partiel"));

    dump_ = new QProcess(this);
    gzip_ = new QProcess(this);
    dump_->setStandardOutputProcess(gzip_);
    gzip_->setStandardOutputFile(cheminPartiel_, QIODevice::Truncate);
    // One transaction gives a consistent copy without the LOCK TABLES right
    // the service's account does not have.
    dump_->setProgram(QStringLiteral("mariadb-dump"));
    dump_->setArguments({QStringLiteral("--defaults-file=") + options_->fileName(),
                         QStringLiteral("--single-transaction"), QStringLiteral("--skip-lock-tables"),
                         QStringLiteral("--no-tablespaces"), QStringLiteral("--skip-dump-date"), parametres_.nom});
    gzip_->setProgram(QStringLiteral("gzip"));
    gzip_->setArguments({QStringLiteral("-c"), QStringLiteral("-n")});

    for (QProcess *processus : {dump_, gzip_}) {
        connect(processus, &QProcess::finished, this, &Sauvegarde::verifier_fin);
        connect(processus, &QProcess::errorOccurred, this, [this, processus](QProcess::ProcessError erreur) {
            if (erreur == QProcess::FailedToStart)
                finir(processus->program() + QStringLiteral(" : ") + processus->errorString());
        });
    }
    delai_.start(DELAI_MAX_MS);
    gzip_->start();
    dump_->start();
}

void Sauvegarde::verifier_fin()
{
    if (!en_cours() || dump_->state() != QProcess::NotRunning || gzip_->state() != QProcess::NotRunning)
        return;
    for (QProcess *processus : {dump_, gzip_}) {
        if (processus->exitStatus() != QProcess::NormalExit || processus->exitCode() != 0) {
            const QString erreurs = QString::fromUtf8(processus->readAllStandardError()).trimmed();
            finir(QStringLiteral("%1 : code %2 %3").arg(processus->program()).arg(processus->exitCode()).arg(erreurs));
            return;
        }
    }
    finir({});
}

void Sauvegarde::finir(const QString &echec)
{
    if (!en_cours())
        return;
    delai_.stop();
    QProcess *dump = std::exchange(dump_, nullptr);
    QProcess *gzip = std::exchange(gzip_, nullptr);
    for (QProcess *processus : {dump, gzip}) {
        disconnect(processus, nullptr, this, nullptr);
        if (processus->state() != QProcess::NotRunning) {
            processus->kill();
            processus->waitForFinished(2000);
        }
        processus->deleteLater();
    }
    options_.reset();

    const QString chemin = QDir(repertoire_).filePath(nom_);
    if (echec.isEmpty() && QFile::rename(cheminPartiel_, chemin)) {
        emit terminee(true, nom_, QFileInfo(chemin).size());
        return;
    }
    QFile::remove(cheminPartiel_);
    emit terminee(false, echec.isEmpty() ? QStringLiteral("%1 impossible à renommer").arg(cheminPartiel_) : echec, 0);
}
