// A front end's use of the translator backend: templates edited and a test started from QML,
// the outcome received through the signal.
import QtQuick

Item {
    id: root
    property bool saved: false
    property bool duplicate: true
    property bool renamed: false
    property bool deleted: false
    property var types: []
    property var nameChecks: []
    property var finished: []
    property int listChanges: 0

    Connections {
        target: translators
        function onTranslatorListChanged() { root.listChanges += 1 }
        function onTestTranslatorFinished(success, message) {
            root.finished = root.finished.concat([[success, message]])
        }
    }

    Component.onCompleted: {
        saved = translators.saveTranslator("", "Mine", "openai", "m", "", "k", true)
        duplicate = translators.saveTranslator("", "Mine", "openai", "m", "", "k")
        renamed = translators.saveTranslator("t1", "Yours", "custom", "m2", "", "k2", false)
        translators.saveTranslator("", "Other", "openai", "m", "", "k")
        deleted = translators.deleteTranslator("t3")  // t2 went to the refused duplicate
        translators.saveDeeplApiKey("dk")
        types = translators.getTranslatorTypes()
        nameChecks = [translators.isNameExists("Yours"), translators.checkNameExists("Yours", "t1")]
        translators.testTranslator("deepl", "", "", "", "")
    }
}
