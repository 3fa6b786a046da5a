// The toolkit's own Japanese texts (standard buttons はい/いいえ/キャンセル, the file dialog), to
// match the agent's Japanese interface whatever the desktop's language. Owns the translator
// once installed.
#pragma once

class ToolkitTranslations {
public:
    // Loads qtbase_ja from the toolkit's translations directory into the application; false
    // (the English texts stay) when the translations are not installed.
    static bool install();
};
