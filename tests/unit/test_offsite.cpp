#include "common/RequiredMount.h"
#include "ctl/doctor/Offsite.h"
#include "ctl/offsite/Copy.h"
#include "ctl/offsite/Fetch.h"
#include "ctl/offsite/SettingsText.h"
#include "ctl/offsite/Stream.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace corv::ctl;

namespace {

constexpr int kPatience = 60'000;

EndOfStream sh(const QString &script)
{
    return {u"sh"_s, {u"-c"_s, script}, {}};
}

QStringList problemsOf(const QList<Finding> &findings)
{
    QStringList problems;
    for (const Finding &finding : findings)
        problems.append(finding.problem);
    return problems;
}

Snapshot snapshot(const QString &tag, const QString &path, const QString &backup, const QStringList &more = {})
{
    return {u"id-"_s + backup + path, u"web1"_s, 1, QStringList{kOurTag, tag, backup} + more, path};
}

} // namespace

class TestOffsite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void whatIsNoRepositoryIsRefused_data();
    void whatIsNoRepositoryIsRefused();
    void aVaultIsTakenApart();
    void theRulesAreRestics_data();
    void theRulesAreRestics();
    void credentialsAreVariables();
    void secretsGoIntoTheEnvironmentAlone();
    void aSettingIsWrittenAndAllElseStays_data();
    void aSettingIsWrittenAndAllElseStays();
    void snapshotsAreRead();
    void whatIsNotWholeComesLast();
    void aBackupThatCouldNotSaveAHomeIsTold();
    void reasonsAreShort();
    void whatWasAddedIsRead();
    void aStreamArrivesWhole();
    void theReceiverOfAPartIsKilled_data();
    void theReceiverOfAPartIsKilled();
    void aReceiverThatGivesUpIsTheReason();
    void anArchiveHasAnEnd_data();
    void anArchiveHasAnEnd();
    void copiesAreJudged();
    void aMountIsLookedFor_data();
    void aMountIsLookedFor();
    void aMountIsWrittenForSystemd();
    void theStateIsKept();
};

void TestOffsite::whatIsNoRepositoryIsRefused_data()
{
    QTest::addColumn<QString>("repository");
    QTest::addColumn<QString>("problem");
    const QString vault = u"a vault is written ssh://USER@HOST or ssh://USER@HOST:PORT"_s;
    const auto unknown = [](const QString &text) { return u"'%1' is no repository that restic knows"_s.arg(text); };
    for (const char *good : {"ssh://vault@backup.example", "ssh://vault@10.0.0.1:2222", "ssh://backup", "/srv/copies",
                             "sftp:me@host:/path", "sftp://me@host:22//path", "rest:https://host:8000/me/",
                             "s3:s3.amazonaws.com/bucket", "b2:bucket:path", "rclone:remote:path"})
        QTest::newRow(good) << QString::fromLatin1(good) << QString();
    for (const char *bad : {"", "copies", "ftp:host", "/with blank", "/with\nline", "/with\"quote", "/with;semicolon",
                            "/with%percent", "-o", "rest:"})
        QTest::newRow(bad) << QString::fromLatin1(bad) << unknown(QString::fromLatin1(bad));
    for (const char *bad :
         {"ssh://", "ssh://-oProxyCommand=x", "ssh://a b@host", "ssh://u@host:port", "ssh://u@host/path"})
        QTest::newRow(bad) << QString::fromLatin1(bad) << vault;
    QTest::newRow("password") << u"rest:https://me:secret@host/"_s
                              << u"it has a password in it, which belongs into /etc/corvane/offsite/credentials"_s;
}

void TestOffsite::whatIsNoRepositoryIsRefused()
{
    QFETCH(QString, repository);
    QFETCH(QString, problem);
    QCOMPARE(repositoryProblem(repository), problem);
}

void TestOffsite::aVaultIsTakenApart()
{
    const Vault vault = vaultIn(u"ssh://keeper@backup.example:2222"_s);
    QCOMPARE(vault.user, u"keeper"_s);
    QCOMPARE(vault.host, u"backup.example"_s);
    QCOMPARE(vault.port, u"2222"_s);
    const QStringList words = sshTo(vault, false);
    QCOMPARE(words.first(), u"ssh"_s);
    QCOMPARE(words.mid(words.size() - 5), QStringList({u"-p"_s, u"2222"_s, u"-l"_s, u"keeper"_s, u"backup.example"_s}));
    QVERIFY(words.contains(u"StrictHostKeyChecking=yes"_s));
    QVERIFY(sshTo(vault, true).contains(u"StrictHostKeyChecking=accept-new"_s));
}

void TestOffsite::theRulesAreRestics_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("wrong");
    QTest::newRow("usual") << kUsualRetention << kUsualRetention << QString();
    QTest::newRow("equals") << u"--keep-last=3 --keep-within=1y5m7d2h"_s << u"--keep-last 3 --keep-within 1y5m7d2h"_s
                            << QString();
    QTest::newRow("within") << u"--keep-within-daily 14d"_s << u"--keep-within-daily 14d"_s << QString();
    QTest::newRow("none") << QString() << QString() << QString();
    QTest::newRow("zero") << u"--keep-daily 0"_s << QString() << u"--keep-daily 0"_s;
    QTest::newRow("no number") << u"--keep-daily"_s << QString() << u"--keep-daily"_s;
    QTest::newRow("another option") << u"--keep-daily 1 --prune --host"_s << QString() << u"--prune --host"_s;
    QTest::newRow("a command") << u"--password-command reboot"_s << QString() << u"--password-command reboot"_s;
}

void TestOffsite::theRulesAreRestics()
{
    QFETCH(QString, text);
    QFETCH(QString, words);
    QFETCH(QString, wrong);
    QString problem;
    QCOMPARE(retentionIn(text, &problem).join(u' '), words);
    QCOMPARE(problem,
             wrong.isEmpty()
                 ? QString()
                 : u"the setting retention has '%1', which is no rule of restic's for what to keep"_s.arg(wrong));
}

void TestOffsite::credentialsAreVariables()
{
    QString problem;
    const QMap<QString, QString> expected = {{u"AWS_ACCESS_KEY_ID"_s, u"me"_s}, {u"AWS_SECRET"_s, u"a=b # c"_s}};
    QCOMPARE(credentialsIn("# mine\n\nAWS_ACCESS_KEY_ID=me\n AWS_SECRET=a=b # c \n", &problem), expected);
    QCOMPARE(problem, QString());
    QVERIFY(credentialsIn("AWS_SECRET=x\nhush hush\n", &problem).isEmpty());
    QCOMPARE(problem, u"/etc/corvane/offsite/credentials has a line that is not NAME=VALUE"_s);
}

void TestOffsite::secretsGoIntoTheEnvironmentAlone()
{
    const QMap<QString, QString> credentials = {{u"RESTIC_REST_USERNAME"_s, u"me"_s},
                                                {u"RESTIC_REST_PASSWORD"_s, u"p@ss/w:rd"_s}};
    OffsitePlace place;
    place.repository = u"rest:https://host:8000/shop/"_s;
    QMap<QString, QString> variables = environmentFor(place, credentials, kKeyFile);
    QCOMPARE(variables.value(u"RESTIC_REPOSITORY"_s), u"rest:https://me:p%40ss%2Fw:rd@host:8000/shop/"_s);
    QCOMPARE(variables.value(u"RESTIC_PASSWORD_FILE"_s), u"/etc/corvane/offsite/key"_s);
    QCOMPARE(optionsFor(place), QStringList());
    place.repository = u"ssh://vault@host"_s;
    variables = environmentFor(place, {}, kKeyFile);
    QCOMPARE(variables.value(u"RESTIC_REPOSITORY"_s), u"rclone:vault"_s);
    QCOMPARE(optionsFor(place).size(), 2);
    QVERIFY(
        optionsFor(place).last().startsWith("rclone.program=ssh -F none -a -x -i /etc/corvane/offsite/ssh_key "_L1));
    QVERIFY(optionsFor(place).last().endsWith(" -l vault host"_L1));
}

void TestOffsite::aSettingIsWrittenAndAllElseStays_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("no section") << QByteArray("[a]\nx=1\n") << QByteArray("[a]\nx=1\n\n[offsite]\nplace=\"new\"\n");
    QTest::newRow("a section") << QByteArray("[offsite]\n;place=no\n[a]\nplace=1\n")
                               << QByteArray("[offsite]\nplace=\"new\"\n;place=no\n[a]\nplace=1\n");
    QTest::newRow("a key") << QByteArray("[a]\nplace=1\n [offsite] \n place = old\nx=1\n")
                           << QByteArray("[a]\nplace=1\n [offsite] \nplace=\"new\"\nx=1\n");
    QTest::newRow("a key twice") << QByteArray("[offsite]\nplace=1\nx=1\n;place=no\nplace=2\n[a]\nplace=3\n")
                                 << QByteArray("[offsite]\nx=1\n;place=no\nplace=\"new\"\n[a]\nplace=3\n");
    QTest::newRow("a section twice") << QByteArray("[offsite]\nplace=1\n[a]\nx=1\n[offsite]\nplace=2\ny=1\n")
                                     << QByteArray("[offsite]\n[a]\nx=1\n[offsite]\nplace=\"new\"\ny=1\n");
    QTest::newRow("no line feed") << QByteArray("[offsite]") << QByteArray("[offsite]\nplace=\"new\"\n");
    QTest::newRow("empty") << QByteArray() << QByteArray("\n[offsite]\nplace=\"new\"\n");
}

void TestOffsite::aSettingIsWrittenAndAllElseStays()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QCOMPARE(withSetting(before, u"offsite"_s, u"place"_s, u"new"_s), after);
    QCOMPARE(withSetting(after, u"offsite"_s, u"place"_s, u"new"_s), after);
    QTemporaryDir folder;
    QFile file(folder.filePath(u"x.ini"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(withSetting(before, u"offsite"_s, u"place"_s, u"ssh://a@b:1, c; d"_s));
    file.close();
    QCOMPARE(QSettings(file.fileName(), QSettings::IniFormat).value(u"offsite/place"_s).toString(),
             u"ssh://a@b:1, c; d"_s);
}

void TestOffsite::snapshotsAreRead()
{
    const QList<Snapshot> all = parseSnapshots(
        R"([{"time":"2026-11-22T03:15:00.245347329Z","paths":["/shop-home.tar"],"hostname":"web1","id":"b",)"
        R"("tags":["corv","home","2026-11-22_031500"]},)"
        R"({"time":"2026-11-21T04:15:00+01:00","paths":["/x"],"hostname":"web1","id":"a","tags":["corv","rest"]},)"
        R"({"time":"2026-11-21T03:15:00Z","paths":["/etc"],"hostname":"web1","id":"c"},7])");
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].id, u"a"_s);
    QCOMPARE(all[0].time, 1'795'230'900);
    QCOMPARE(all[0].backup(), QString());
    QCOMPARE(all[1].id, u"b"_s);
    QCOMPARE(all[1].time, 1'795'317'300);
    QCOMPARE(all[1].backup(), u"2026-11-22_031500"_s);
    QCOMPARE(all[1].path, u"/shop-home.tar"_s);
    QVERIFY(parseSnapshots("Fatal: nothing").isEmpty());
}

void TestOffsite::whatIsNotWholeComesLast()
{
    const QString first = u"2026-11-20_031500"_s;
    const QString second = u"2026-11-21_031500"_s;
    const QString third = u"2026-11-22_031500"_s;
    const QString home = u"/shop-home.tar"_s;
    QList<Snapshot> all = {snapshot(kHomeTag, home, first), snapshot(kRestTag, u"/b"_s, first),
                           snapshot(kHomeTag, home, second), snapshot(kHomeTag, home, third, {kPartTag}),
                           snapshot(kHomeTag, u"/blog-home.tar"_s, third)};
    const QList<SavedHome> saved = savedOf(all, u"shop"_s, {});
    QCOMPARE(saved.size(), 3);
    QVERIFY(saved[0].rest);
    QVERIFY(!saved[1].rest);
    QCOMPARE(newestOf(saved, {})->backup, first);
    QCOMPARE(newestOf(saved.mid(1), {})->backup, second);
    QCOMPARE(newestOf(saved, u"2026-11-22"_s)->backup, third);
    QCOMPARE(newestOf(saved, first)->backup, first);
    QVERIFY(!newestOf(saved, u"2025"_s));
    QVERIFY(savedOf(all, u"shop"_s, u"web2"_s).isEmpty());
}

void TestOffsite::aBackupThatCouldNotSaveAHomeIsTold()
{
    const QJsonObject manifest = {
        {u"errors"_s, QJsonArray{u"shop files: tar: took too long"_s, u"blog database: pg_dump failed: x"_s,
                                 u"news files: tar failed: tar: news/a: file changed as we read it"_s}}};
    QVERIFY(isPartOnly(manifest, u"shop"_s));
    QVERIFY(!isPartOnly(manifest, u"blog"_s));
    QVERIFY(!isPartOnly(manifest, u"news"_s));
    QVERIFY(!isPartOnly(manifest, u"sho"_s));
    QVERIFY(!isPartOnly({}, u"shop"_s));
}

void TestOffsite::reasonsAreShort()
{
    QCOMPARE(resticReason("Fatal: wrong password or no key found\n"),
             u"restic: Fatal: wrong password or no key found"_s);
    QCOMPARE(resticReason("rclone: 2026/11/22 NOTICE: Config file \"/root/x\" not found - using defaults\n"
                          "blob not removed (403)\nblob not removed (403)\n"
                          "github.com/restic/restic/internal/x\n\t/src/x.go:1\nmain.f\n\t/src/y.go:2\n"),
             u"restic: blob not removed (403)"_s);
    QCOMPARE(resticReason({}), u"restic failed and does not say why"_s);
    QCOMPARE(resticReason(QByteArray(10'000, 'x')).size(), 408);
}

void TestOffsite::whatWasAddedIsRead()
{
    QCOMPARE(addedBytes("{\"message_type\":\"status\"}\n{\"message_type\":\"summary\",\"data_added\":287}\n"), 287);
    QCOMPARE(addedBytes("nothing"), -1);
}

void TestOffsite::aStreamArrivesWhole()
{
    const Streamed done = stream(sh(u"head -c 3000000 /dev/zero; printf end"_s), sh(u"wc -c"_s), kPatience,
                                 [](qint64 bytes, const QByteArray &tail) {
                                     return bytes == 3'000'003 && tail.size() == kKeptTail && tail.endsWith("end")
                                                ? QString()
                                                : u"other bytes"_s;
                                 });
    QCOMPARE(done.problem, QString());
    QCOMPARE(done.said.trimmed(), QByteArray("3000003"));
    QCOMPARE(done.bytes, 3'000'003);
}

void TestOffsite::theReceiverOfAPartIsKilled_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("checked");
    QTest::addColumn<QString>("problem");
    QTest::newRow("fails at the end") << u"printf all; echo why >&2; exit 1"_s << QString() << u"sh failed: why"_s;
    QTest::newRow("is killed") << u"printf part; kill -9 $$"_s << QString() << u"sh failed: exit code 9"_s;
    QTest::newRow("is not all") << u"printf part"_s << u"cut off"_s << u"cut off"_s;
}

void TestOffsite::theReceiverOfAPartIsKilled()
{
    QFETCH(QString, script);
    QFETCH(QString, checked);
    QFETCH(QString, problem);
    QTemporaryDir folder;
    const QString kept = folder.filePath(u"kept"_s);
    // As a program that keeps what it was given once its input has ended.
    const Streamed done = stream(sh(script), sh(u"cat >%1.part && mv %1.part %1"_s.arg(kept)), kPatience,
                                 [&checked](qint64, const QByteArray &) { return checked; });
    QCOMPARE(done.problem, problem);
    QVERIFY(!QFile::exists(kept));
}

void TestOffsite::aReceiverThatGivesUpIsTheReason()
{
    const Streamed done =
        stream(sh(u"cat /dev/zero"_s), sh(u"head -c 100000 >/dev/null; echo full >&2; exit 3"_s), kPatience);
    QCOMPARE(done.problem, u"sh failed: full"_s);
    QCOMPARE(stream({u"no-such-program"_s, {}, {}}, sh(u"cat"_s), kPatience).problem,
             u"no-such-program: cannot start"_s);
    QCOMPARE(stream(sh(u"sleep 100"_s), sh(u"cat"_s), 100).problem, u"sh: took too long"_s);
}

void TestOffsite::anArchiveHasAnEnd_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("isWhole");
    const QByteArray end(1024, '\0');
    QTest::newRow("whole") << qint64(10'240) << end << true;
    QTest::newRow("no block") << qint64(10'241) << end << false;
    QTest::newRow("one empty block") << qint64(10'240) << 'x' + end.mid(1) << false;
    QTest::newRow("short") << qint64(512) << end.left(512) << false;
    QTest::newRow("nothing") << qint64(0) << QByteArray() << false;
}

void TestOffsite::anArchiveHasAnEnd()
{
    QFETCH(qint64, bytes);
    QFETCH(QByteArray, tail);
    QFETCH(bool, isWhole);
    QCOMPARE(tarEndProblem(bytes, tail), isWhole ? QString() : u"the archive has no end, it was cut off"_s);
}

void TestOffsite::copiesAreJudged()
{
    OffsitePlace place;
    place.repository = u"/srv"_s;
    OffsiteState state;
    state.copied = u"2026-11-22_031500"_s;
    const qint64 began = QDateTime::fromString(state.copied, u"yyyy-MM-dd_HHmmss"_s).toSecsSinceEpoch();
    constexpr qint64 kHour = 3600;
    state.ranAt = state.copiedAt = state.checkedAt = began;
    QCOMPARE(problemsOf(checkOffsite(place, state, true, true, began + 44 * kHour)), QStringList());
    QCOMPARE(problemsOf(checkOffsite(place, state, true, true, began + 45 * kHour)),
             QStringList({u"the newest backup that is off-site, 2026-11-22_031500, is 45 hours old"_s}));
    QCOMPARE(problemsOf(checkOffsite(place, {}, false, false, began)),
             QStringList({u"restic is not installed, so nothing is copied off-site"_s,
                          u"nothing has been copied off-site yet"_s,
                          u"what is off-site is not checked: its timer is off"_s}));
    state.problems = QStringList{u"shop: gzip failed: x"_s};
    state.checkProblem = u"restic: a pack is damaged"_s;
    state.drilled = u"shop"_s;
    state.drillProblem = u"its first page is 500"_s;
    QCOMPARE(problemsOf(checkOffsite(place, state, true, true, began)),
             QStringList({u"the last copy off-site: shop: gzip failed: x"_s,
                          u"the last check of what is off-site: restic: a pack is damaged"_s,
                          u"the last drill, with shop: its first page is 500"_s}));
    state = {};
    state.ranAt = began;
    QCOMPARE(lateCopy(state, began), u"no backup has been copied off-site whole"_s);
}

void TestOffsite::aMountIsLookedFor_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<QString>("problem");
    const auto missing = [](const QString &point) {
        return u"%1 is not mounted, so no backup is made: it would fill the disk below"_s.arg(point);
    };
    QTest::newRow("none wanted") << QString() << QString();
    QTest::newRow("mounted") << u"/mnt/b"_s << QString();
    QTest::newRow("with a blank") << u"/mnt/b c"_s
                                  << u"the setting require_mount says /mnt/b c, but backups go to "
                                     "/mnt/b/auto, which is not below it"_s;
    QTest::newRow("not mounted") << u"/mnt"_s << missing(u"/mnt"_s);
    QTest::newRow("waits for a visitor") << u"/mnt/b/auto"_s << missing(u"/mnt/b/auto"_s);
    QTest::newRow("no path") << u"mnt"_s << u"the setting require_mount, 'mnt', is no absolute path of a mount point"_s;
}

void TestOffsite::aMountIsLookedFor()
{
    QFETCH(QString, point);
    QFETCH(QString, problem);
    const QByteArray mounts = "/dev/sda / ext4 rw 0 0\n/dev/sdb /mnt/b ext4 rw 0 0\n/dev/sdc /mnt/b\\040c ext4 rw 0 0\n"
                              "systemd-1 /mnt/b/auto autofs rw 0 0\n";
    QCOMPARE(corv::backup::mountProblem(point, u"/mnt/b/auto"_s, mounts), problem);
    QCOMPARE(corv::backup::mountProblem(u"/mnt/b c"_s, u"/mnt/b c/auto"_s, mounts), QString());
}

void TestOffsite::aMountIsWrittenForSystemd()
{
    QCOMPARE(corv::backup::mountDropIn(uR"(/mnt/50% "a\b")"_s),
             QByteArray("# From require_mount in /etc/corvane/corvane.ini.\n[Unit]\n"
                        "RequiresMountsFor=\"/mnt/50%% \\\"a\\\\b\\\"\"\n"));
    QVERIFY(corv::backup::isMountPath(u"/mnt/a b"_s));
    for (const QString &path : {u"/"_s, u"mnt"_s, QString(), u"/mnt/../x"_s, u"/mnt\nRequires=x"_s})
        QVERIFY2(!corv::backup::isMountPath(path), qPrintable(path));
}

void TestOffsite::theStateIsKept()
{
    OffsiteState state;
    state.copied = u"2026-11-22_031500"_s;
    state.problems = QStringList{u"a"_s, u"b"_s};
    state.part = 7;
    state.drilled = u"shop"_s;
    state.prunedAt = 5'000'000'000;
    const OffsiteState again = stateOf(objectOf(state));
    QCOMPARE(objectOf(again), objectOf(state));
    QCOMPARE(again.prunedAt, 5'000'000'000);
    QCOMPARE(objectOf(stateOf({})), objectOf(OffsiteState()));
}

QTEST_GUILESS_MAIN(TestOffsite)
#include "test_offsite.moc"
