#pragma once

#include <QByteArray>
#include <QTemporaryDir>

// Tokens on for as long as it lives: `lignes` ("<scope> <token> <label>"
// lines) in a file only its owner may read, loaded as TIDEWELL_TOKENS_FILE
// names it; access is open again once it goes.
class JetonsTest
{
public:
    explicit JetonsTest(const QByteArray &lignes);
    ~JetonsTest();
    JetonsTest(const JetonsTest &) = delete;
    JetonsTest &operator=(const JetonsTest &) = delete;

    // Whether the file was written and the service took it.
    bool actifs() const { return actifs_; }

private:
    QTemporaryDir dossier_;
    bool actifs_ = false;
};
