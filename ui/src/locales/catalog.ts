// The key catalog of the interface texts: the one key tree that the English
// table and every other table must have. A string is a leaf; an object holds
// groups. Views look texts up by the dotted path of a leaf
// (`settings.general.shortcut.bindings.transcribe.name`).
//
// Leaves ending in `_one` / `_other` are the two halves of a plural pair;
// a table may add the other plural forms its language needs (`_few`,
// `_many`, ...). A leaf of `COUNTED_KEYS` is one text in English that a
// table may hold as plural forms. `LIST_KEYS` name the leaves that hold a
// list of texts.

export type KeySpec = readonly (string | { readonly [group: string]: KeySpec })[];

const pair = (name: string) => [`${name}_one`, `${name}_other`];

/** The base groups: present in every one of the 27 tables. */
export const BASE_CATALOG = {
  appLanguage: ["title", "description"],
  common: [
    "playbackPosition",
    "resetSetting",
    "loading",
    "delete",
    "close",
    "open",
    "copy",
    "clear",
    "noOptionsFound",
    "play",
    "pause",
    "selectOption",
    "cancel",
  ],
  errors: [
    "loadDirectory",
    "micPermissionDeniedTitle",
    { micPermissionDenied: ["generic", "windows", "macos", "linux"] },
    "noInputDeviceTitle",
    "noInputDevice",
    "microphoneSilentTitle",
    "microphoneSilent",
    "recordingFailedTitle",
    "modelLoadFailed",
    "modelLoadFailedTitle",
    "noModelSelected",
    "noModelSelectedTitle",
    "modelDownloadFailed",
    "pasteFailedTitle",
    "pasteFailed",
    "pasteBlockedElevatedTitle",
    "pasteBlockedElevated",
    "postProcessFailedTitle",
    "postProcessFailed",
    "filePostProcessFailedTitle",
    "filePostProcessFailed",
    "aiUnavailableTitle",
    "aiUnavailable",
    "aiIncompleteTitle",
    "aiIncomplete",
    "fileTranscriptionFailedTitle",
    "transcriptionFailedTitle",
    "notSavedTitle",
  ],
  footer: [
    "checkingUpdates",
    "updateAvailableShort",
    "upToDate",
    "updateCheckingDisabled",
    "downloading",
    "installing",
    "preparing",
    "checkForUpdates",
    "portableUpdateTitle",
    "portableUpdateMessage",
    "portableUpdateButton",
    "portableUpdateBrowseMessage",
    "portableUpdateBrowseButton",
  ],
  languagePicker: ["search", "addAnother", "remove", ...pair("alreadyAdded")],
  modelSelector: ["custom", "downloading", "modelReady", "loading", "downloadSpeed", "lockedWhileTranscribing"],
  modelTable: [
    "speed",
    "size",
    "accuracy",
    "search",
    "allLabel",
    "noMatch",
    "noFilterMatch",
    "speedUntested",
    "unknownSize",
    "missingLanguage",
    "allLanguages",
    "downloadingLine",
    "customLine",
    "legacyLine",
    "cannotRun",
    { downloadFailed: ["offline", "server", "damaged", "disk", "other"] },
    { tags: ["preview", "previewTitle", "translate", "translateTitle"] },
    {
      rubric: [
        "gradeTitle",
        "accuracyTitle",
        "overallTitle",
        "overall",
        { meaning: ["A", "B", "C", "D", "F"] },
        "unsupported",
        "unrated",
        "under",
        "between",
        "over",
        "speedTitle",
        { speedName: ["0", "1", "2", "3", "4"] },
        { speedMeaning: ["0", "1", "2", "3", "4"] },
        "speedPreview",
        "untimed",
        "underSeconds",
        "betweenSeconds",
        "overSeconds",
      ],
    },
    { roles: ["recommended", "faster", "accurate", "fromAll"] },
    { speedWords: ["0", "1", "2", "3", "4"] },
    { speedWordsPreview: ["0", "1", "2", "3", "4"] },
  ],
  notices: ["errorOne", "errorMany", "warningOne", "warningMany", "errorsAndWarnings", "linkUnopened", "linkUnopenedHint", "copyAddress", "addressCopied", "folderUnopened", "folderUnopenedHint", "copyPath", "pathCopied"],
  onboarding: [
    "customModelDescription",
    {
      migration: ["title", "description", "replaces", "oldFormat", "failed", "retry", "chooseAnother", "download", "continue"],
    },
    {
      models: [
        { small: ["name", "description"] },
        { medium: ["name", "description"] },
        { turbo: ["name", "description"] },
        { large: ["name", "description"] },
        { "breeze-asr": ["name", "description"] },
      ],
    },
    { errors: ["selectModel"] },
    {
      permissions: [
        { microphone: ["name", "why"] },
        { errors: ["checkFailed", "requestFailed"] },
        "titleWindows",
        "subtitleWindows",
        "allow",
        "allowed",
        "waiting",
        "turnOnWindows",
        "turnOnLinux",
        "openFailedLinux",
        "hintMicrophone",
      ],
    },
    { shell: ["back", "continue", "progress"] },
    {
      welcome: [
        "title",
        "subtitle",
        "languagesLabel",
        "noMatch",
        "appLanguage",
        "menusIn",
        { chinese: ["question", "label", "zh-Hans", "zh-Hant", "zh-HK"] },
        { hint: ["pickOne", ...pair("weak")] },
      ],
    },
    { download: ["checking", "failed", "cardProgress", "timeLeft", "speedLeft"] },
    {
      model: [
        "title",
        "subtitle",
        "label",
        { lines: ["recommended", "faster", "accurate"] },
        { shorts: ["recommended", "faster", "accurate"] },
        "model",
        "showAll",
        "download",
        "downloadInstead",
        "pauses",
        "resumeLater",
        "hint",
        "noneRuns",
      ],
    },
  ],
  overlay: ["transcribing", "processing", "loadingModel"],
  settings: [
    { modelSettings: ["title"] },
    {
      general: [
        "title",
        {
          shortcut: [
            "title",
            "description",
            "loading",
            "none",
            "notFound",
            "pressKeys",
            {
              bindings: [
                { transcribe: ["name", "description"] },
                { cancel: ["name", "description"] },
                { transcribe_with_post_process: ["name", "description"] },
              ],
            },
            { errors: ["set"] },
          ],
        },
        {
          language: [
            "title",
            "description",
            "searchPlaceholder",
            "noResults",
            "auto",
            { autoUnavailable: ["title", "oneLanguage", "undetectable", "noMatch"] },
            "detectorMissingTitle",
            "detectorMissing",
            "stopDetectorDownload",
          ],
        },
        { preferredLanguages: ["title", "description", "noMatch", "weak"] },
        {
          shortcutActivation: [
            "title",
            "description",
            { options: ["holdOrToggle", "pushToTalk", "toggle"] },
            { descriptions: ["hold_or_toggle", "push_to_talk", "toggle"] },
          ],
        },
      ],
    },
    {
      models: [
        "title",
        "changeLanguages",
        { sections: ["yours", "fits", "untested"] },
        "untestedNote",
        ...pair("untestedHidden"),
        "emptyYours",
        "showMore",
        "showFewer",
        "download",
        "downloadingThenUse",
        "loading",
        "deleteAsk",
        "deleteAskActive",
        "cancel",
        "deleteModel",
        "cancelDownload",
        { legend: ["open", "accuracyNote", { speedNote: ["accelerated", "cpu"] }, "marks"] },
        { retiredNotice: ["title", "description", "delete", "deleteFailed"] },
        { rescan: ["tooltip"] },
      ],
    },
    { languages: ["title"] },
    {
      sound: [
        "title",
        "defaultDevice",
        { microphone: ["title", "description", "placeholder", "loading"] },
        { channel: ["title", "description", "average", "channel"] },
        { audioFeedback: ["label", "description"] },
        { outputDevice: ["title", "description", "placeholder", "loading"] },
        { volume: ["title", "description"] },
      ],
    },
    {
      advanced: [
        { groups: ["app", "output", "history"] },
        { acceleration: [{ gpuDevice: ["auto"] }] },
        { startHidden: ["label", "description"] },
        { autostart: ["label", "description"] },
        {
          overlay: [
            { style: ["title", "description", { options: ["none", "minimal", "live"] }] },
            { position: ["title", "description", { options: ["bottom", "top"] }] },
          ],
        },
        {
          pasteMethod: [
            "title",
            "description",
            { options: ["clipboard", "clipboardCtrlShiftV", "clipboardShiftInsert", "direct", "none"] },
            "externalScriptPlaceholder",
          ],
        },
        { clipboardHandling: ["title", "description", { options: ["dontModify", "copyToClipboard"] }] },
        { autoSubmit: ["title", "description", { options: ["off", "enter", "superEnter", "ctrlEnter"] }] },
        { translateToEnglish: ["label", "description"] },
        {
          modelUnload: [
            "title",
            "description",
            { options: ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"] },
          ],
        },
        { customWords: ["title", "placeholder", "add", "duplicate"] },
        { voiceActivityDetection: ["title", "description"] },
        { longFormChunking: ["title", "description"] },
        { fillerWordRemoval: ["title", "description"] },
        { chineseScript: ["title", "description", { options: ["asTranscribed", "simplified", "traditionalTw", "traditionalHk"] }] },
      ],
    },
    {
      history: [
        "title",
        "openFolder",
        "loading",
        "empty",
        "copyToClipboard",
        "copyError",
        "save",
        "unsave",
        "delete",
        "deleteError",
        "retranscribe",
        "cancelTranscription",
        "transcribing",
        "transcriptionFailed",
        "notTranscribed",
        "transcribeFile",
        "mediaFiles",
        "fileUnsupported",
        "transcribeFailed",
        "waiting",
        "transcribingPercent",
        "readingFile",
        "showMore",
        "showLess",
        "dropTitle",
        "dropDescription",
      ],
    },
    {
      debug: [
        { logDirectory: ["title", "description", "loadFailed"] },
        { historyLimit: ["title", "description", "entries", "confirmTitle", "confirmReduce", "confirmButton"] },
        {
          recordingRetention: [
            "title",
            "description",
            "never",
            "preserveLimit",
            "days3",
            "weeks2",
            "months3",
            "placeholder",
          ],
        },
        { muteWhileRecording: ["label", "description"] },
        { appendTrailingSpace: ["label", "description"] },
      ],
    },
    {
      about: [
        "title",
        { version: ["title", "description"] },
        { whatsNewUpdates: ["label", "description"] },
        { appDataDirectory: ["title", "description", "loadFailed"] },
      ],
    },
  ],
  sidebar: ["history"],
  theme: ["title", "description", { options: ["system", "light", "dark"] }],
} as const satisfies Record<string, KeySpec>;

/** The product group `quib`: in every table, its texts naming the product directly. */
export const QUIB_CATALOG = [
  { sidebar: ["customWords", "settings", "home", "sections"] },
  {
    customWords: [
      "addTitle",
      "addDescription",
      "importTitle",
      "importDescription",
      "importButton",
      "importDone",
      "importDoneSkipped",
      "importEmpty",
      "importFailed",
      "listTitle",
      "empty",
      "learnedTooltip",
      "autoLearnGroup",
      { filter: ["all", "auto", "manual"] },
      "selected",
      "selectAll",
      "clearSelection",
      "deleteSelected",
      "confirmDelete",
      "emptyFilter",
      "edit",
      "delete",
      "more",
      "select",
    ],
  },
  {
    about: [
      { website: ["title", "description", "button"] },
      "creditsTitle",
      { velto: ["title", "description", "button", "license"] },
      { model: ["description"] },
      { pocketsphinx: ["title", "description", "button", "license"] },
      { noto: ["title", "description", "license"] },
      { feedback: ["title", "description", "button"] },
      { privacy: ["title", "description", "button"] },
      { terms: ["title", "description", "button"] },
    ],
  },
  {
    onboarding: [
      { welcome: ["title", "sub", "language", "change", "start"] },
      { role: ["title", "sub", "teacher", "student", "other"] },
      {
        setup: [
          "title",
          "titleDone",
          "gpu",
          "gpuChecking",
          "gpuStrong",
          "gpuBasic",
          "words_teacher",
          "words_student",
          "words_other",
          "wordsOther",
          "model",
          "modelReady",
          "modelNote",
          "modelFailed",
          "retry",
          "continue",
        ],
      },
      {
        privacy: [
          "title",
          "localTitle",
          "storedTitle",
          "learnTitle",
          "continue",
          "titleImprove",
          "improveTitle",
          "storedImproveTitle",
        ],
      },
      {
        practice: [
          "instruction",
          "script_teacher",
          "script_student",
          "script_other",
          "app_teacher",
          "app_student",
          "app_other",
          "placeholder",
          "modelWaiting",
          "modelFailed",
          "listening",
          "typing",
          "success",
          "nothingTyped",
          "silent",
          "noWords",
          "next",
        ],
      },
      { done: ["title", "anywhere", "start"] },
      { warmup: ["title", "sub", "keyboardLabel", "loading", "ready"] },
      {
        ai: [
          "instruction",
          "explain",
          "script_teacher",
          "script_student",
          "script_other",
          "plain",
          "tidied",
          "success",
          "listening",
          "working",
          "failed",
          "silent",
          "noWords",
          "continue",
          "plainUsed",
        ],
      },
    ],
  },
  {
    settings: [
      "dictation",
      { model: ["title", "current", "none", "button"] },
      { formatByApp: ["label", "description"] },
    ],
  },
  { modelUnload: ["hour24"] },
  {
    history: [
      "transcribeFileDescription",
      "openFolderDescription",
      "aiTidied",
      "aiTidiedHint",
      "aiFailed",
      "aiFailedHint",
      "appHint",
      { category: ["email", "chat", "document"] },
    ],
  },
  {
    ai: [
      {
        account: ["title", "bind", "logout", "waiting", "cancel", "done", "expired", "failed", "unavailable", "error"],
      },
    ],
  },
  {
    home: [
      "title",
      "empty",
      "chars",
      "saved",
      "savedHint",
      "speed",
      "duration",
      "activeDays",
      "currentStreak",
      "longestStreak",
      { unit: ["chars", "perMin", "hour", "minute", "second", "day"] },
      { shortcuts: ["title", "dictate", "ai"] },
      { tabs: ["week"] },
      { period: ["0", "1", "2", "3"] },
      { weekday: ["0", "1", "2", "3", "4", "5", "6"] },
      { week: ["busiest", "when", "usual", "none", "explain", "max", "tooltip"] },
    ],
  },
  { settingsTabs: ["account", "usage", "preferences", "about"] },
  {
    account: [
      "description",
      "notBound",
      { nickname: ["title", "placeholder", "invalid"] },
      "profile",
      {
        sessions: [
          "title",
          "computer",
          "signedIn",
          "lastUsed",
          "thisComputer",
          "logout",
          "loggedOut",
          "loggedOutOthers",
          "logoutOthers",
          "logoutOthersButton",
          "full",
        ],
      },
      {
        delete: [
          "title",
          "description",
          "button",
          "confirmTitle",
          "warning",
          "items",
          "local",
          "typeEmail",
          "confirmButton",
        ],
      },
    ],
  },
  { usage: ["title"] },
  {
    menu: [
      "guest",
      "notSignedIn",
      "settings",
      "usage",
      "feedback",
      "learnMore",
      "website",
      "privacy",
      "about",
      "changelog",
      "logout",
      "signIn",
    ],
  },
  { changelog: ["title"] },
  { update: ["ready", "checkFailed"] },
  { whatsNew: ["title", "ok"] },
  { consent: ["title", "damaged", "improve", "terms", "start"] },
  {
    improve: [
      "title",
      "join",
      "description",
      "confirmJoinTitle",
      "confirmJoin",
      "confirmJoinButton",
      "confirmLeaveTitle",
      "confirmLeave",
      "confirmLeaveButton",
      "joinedDone",
      "leftDone",
      "pending",
      "error",
    ],
  },
] as const satisfies KeySpec;

/** Leaves that hold a list of texts instead of one text. */
export const LIST_KEYS: ReadonlySet<string> = new Set(["quib.account.delete.items"]);

/**
 * Product texts that count something. Their callers pass `count`, so a
 * table may hold such a text as its language's plural forms (`_one`,
 * `_few`, `_many`, `_other`, ... as i18next names them) instead of one
 * text; English holds one text each.
 */
export const COUNTED_KEYS: ReadonlySet<string> = new Set([
  "quib.customWords.importDone",
  "quib.customWords.importDoneSkipped",
  "quib.customWords.listTitle",
  "quib.customWords.filter.auto",
  "quib.customWords.filter.manual",
  "quib.customWords.selected",
  "quib.customWords.confirmDelete",
  "quib.account.sessions.full",
  "quib.home.savedHint",
  "quib.home.unit.chars",
  "quib.home.unit.day",
  "quib.home.week.max",
  "quib.home.week.tooltip",
]);

function flattenSpec(spec: KeySpec, prefix: string, out: string[]): string[] {
  for (const item of spec) {
    if (typeof item === "string") {
      out.push(prefix + item);
    } else {
      for (const [group, inner] of Object.entries(item)) flattenSpec(inner, `${prefix}${group}.`, out);
    }
  }
  return out;
}

/** Every dotted key of the base groups, in catalog order. */
export function baseKeys(): string[] {
  const out: string[] = [];
  for (const [group, spec] of Object.entries(BASE_CATALOG)) flattenSpec(spec, `${group}.`, out);
  return out;
}

/** Every dotted key of the `quib` group, in catalog order (prefixed "quib."). */
export function quibKeys(): string[] {
  return flattenSpec(QUIB_CATALOG, "quib.", []);
}
