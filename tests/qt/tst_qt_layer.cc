// The Qt layer's own rules in C++: ordered maps, slots that never throw to Qt, and the
// lifeline that keeps a detached worker from emitting on a deleted backend.
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

using velmora::qt::Lifeline;
using velmora::qt::OrderedMap;

// Gives the lifeline test a signal to emit from its worker thread.
class Emitter : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void done(int value);
};

class TstQtLayer : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Inserting an existing key changes its value but keeps its place, and prepend puts a key first.
  // remove reports whether the key was there, and value falls back to the given default.
  void orderedMapKeepsInsertionOrder() {
    OrderedMap map{{"b", 1}, {"a", 2}};
    map.insert("c", 3);
    map.insert("b", 10);  // in place
    QCOMPARE(map.keys(), (QStringList{"b", "a", "c"}));
    QCOMPARE(map.value("b").toInt(), 10);
    map.prepend("id", "x");
    QCOMPARE(map.keys().first(), QStringLiteral("id"));
    QVERIFY(map.remove("a"));
    QVERIFY(!map.remove("a"));
    QCOMPARE(map.value("a", 7).toInt(), 7);
  }

  // toVariantMap turns nested OrderedMaps into QVariantMap, both directly and inside lists.
  void qmlFormIsNested() {
    OrderedMap inner{{"z", 1}};
    OrderedMap outer{{"list", QVariantList{QVariant::fromValue(inner)}},
                     {"map", QVariant::fromValue(inner)}};
    const QVariantMap qml = outer.toVariantMap();
    QCOMPARE(qml.value("map").metaType(), QMetaType::fromType<QVariantMap>());
    QCOMPARE(qml.value("list").toList().first().metaType(), QMetaType::fromType<QVariantMap>());
  }

  // An empty map is false and a map with one entry is true, just as text and numbers go by
  // emptiness and zero.
  void truthLikePython_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("truth");
    QTest::newRow("null") << QVariant() << false;
    QTest::newRow("empty text") << QVariant(QString()) << false;
    QTest::newRow("text") << QVariant(QStringLiteral("x")) << true;
    QTest::newRow("zero") << QVariant(0) << false;
    QTest::newRow("false") << QVariant(false) << false;
    QTest::newRow("empty map") << QVariant::fromValue(OrderedMap()) << false;
    QTest::newRow("map") << QVariant::fromValue(OrderedMap{{"a", 1}}) << true;
  }
  void truthLikePython() {
    QFETCH(QVariant, value);
    QFETCH(bool, truth);
    QCOMPARE(velmora::qt::truthy(value), truth);
  }

  // JSON's own depth bound: a value nested deeper is refused with the JSON writer's error, and
  // one nested far deeper does not recurse until the stack runs out.
  void jsonConversionKeepsTheDepthBound_data() {
    QTest::addColumn<bool>("maps");
    QTest::newRow("lists") << false;
    QTest::newRow("maps") << true;
  }
  void jsonConversionKeepsTheDepthBound() {
    QFETCH(bool, maps);
    // An invalid QVariant at the core is written as null. So kMaxDepth wrappings must come out
    // exactly as kMaxDepth brackets or braces around null.
    const auto wrap = [maps](const QVariant& inner) {
      return maps ? QVariant::fromValue(OrderedMap{{"x", inner}}) : QVariant(QVariantList{inner});
    };
    QVariant value;
    for (int level = 1; level <= velmora::json::kMaxDepth; ++level) value = wrap(value);
    std::string expected = "null";
    for (int level = 1; level <= velmora::json::kMaxDepth; ++level) {
      expected = (maps ? "{\"x\": " : "[") + expected + (maps ? "}" : "]");
    }
    QCOMPARE(QString::fromStdString(velmora::json::dumps_compact(velmora::qt::toJson(value))),
             QString::fromStdString(expected));
    // One level past kMaxDepth throws. So does a chain of 100000 levels, which would otherwise
    // test whether the depth check stops before recursing all the way down.
    value = wrap(value);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmora::qt::toJson(value));
    for (int level = velmora::json::kMaxDepth + 2; level <= 100000; ++level) value = wrap(value);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmora::qt::toJson(value));
    // Taken apart from the outside in: dropping the chain whole would recurse as deep as it nests.
    while (value.isValid()) {
      // Each step keeps only the inner value, so the outer wrapper is released while holding at
      // most one level.
      const QVariant inner = maps ? velmora::qt::toOrderedMap(value).value("x") : value.toList()[0];
      value = inner;
    }
  }

  // guard_slot logs "name: message" and returns the fallback, -1 here. While a ScopedRethrow is
  // alive, the same call throws instead.
  void slotErrorsAreLoggedForQtAndRaisedForBindings() {
    std::vector<std::string> lines;
    velmora::log::Logger logger = [&](velmora::log::Level, const std::string& m) {
      lines.push_back(m);
    };
    auto failing = []() -> int { throw std::runtime_error("boom"); };
    QCOMPARE(velmora::qt::guard_slot(logger, "slot", failing, -1), -1);
    QCOMPARE(lines, std::vector<std::string>{"slot: boom"});
    velmora::qt::ScopedRethrow rethrow;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             velmora::qt::guard_slot(logger, "slot", failing, -1));
  }

  void lifelineRefusesAfterCloseAndWaitsForARunningEmit() {
    Emitter emitter;
    QSignalSpy spy(&emitter, &Emitter::done);
    auto lifeline = std::make_shared<Lifeline>(&emitter);
    // The worker sleeps 100 ms inside with_owner. A close that takes at least 50 ms shows it
    // waited for the emit that was running.
    std::atomic<bool> inside = false;
    std::thread worker([&] {
      lifeline->with_owner([&](QObject* owner) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Q_EMIT static_cast<Emitter*>(owner)->done(1);
      });
    });
    while (!inside) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    lifeline->close();  // waits for the emission in progress
    QVERIFY(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50));
    worker.join();
    // After close, with_owner returns false. QTRY_COMPARE retries because the signal comes from
    // another thread.
    QVERIFY(!lifeline->with_owner([](QObject*) {}));
    QTRY_COMPARE(spy.count(), 1);
  }
};

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TstQtLayer)
#include "tst_qt_layer.moc"
