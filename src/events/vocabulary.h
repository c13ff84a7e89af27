// The event vocabulary of the whole server: event types, severities, payload
// keys and the fixed payload texts. Producers and reaction rules use these
// constants so that a type or key is spelt in one place only.
#pragma once

namespace korvanta::events {

// Event types. Reaction rules match them exactly.
inline constexpr char kTypeMotion[] = "motion";
inline constexpr char kTypeSabotage[] = "sabotage";
inline constexpr char kTypeSceneOK[] = "scene_ok";
inline constexpr char kTypeAlarmInput[] = "alarm_input";
inline constexpr char kTypeStorageError[] = "storage_error";
inline constexpr char kTypeDiskHealth[] = "disk_health";
inline constexpr char kTypeSignalLost[] = "signal_lost";
inline constexpr char kTypeSignalRestored[] = "signal_restored";
inline constexpr char kTypeClockJump[] = "clock_jump";
inline constexpr char kTypeRetentionStuck[] = "retention_stuck";
// Written by the API straight into the journal; never passes the bus.
inline constexpr char kTypeNote[] = "note";

// Severities the producers use (the journal also accepts "alarm").
inline constexpr char kSeverityInfo[] = "info";
inline constexpr char kSeverityWarning[] = "warning";
inline constexpr char kSeverityCritical[] = "critical";

// "motion": highest motion percentage of one frame, and ts_end - ts in
// seconds with fraction.
inline constexpr char kKeyPeakPercent[] = "peak_percent";
inline constexpr char kKeyDurationSec[] = "duration_sec";

// "sabotage", "scene_ok", "storage_error", "retention_stuck": the reason.
inline constexpr char kKeyReason[] = "причина";
// "sabotage", "scene_ok": integer picture statistics.
inline constexpr char kKeyBrightness[] = "яркость";
inline constexpr char kKeyContrast[] = "контраст";
inline constexpr char kKeySharpness[] = "резкость";
inline constexpr char kReasonDefocus[] = "расфокусировка";
inline constexpr char kReasonGlare[] = "засветка";
inline constexpr char kReasonCovered[] = "объектив перекрыт";
inline constexpr char kReasonSceneOK[] = "сцена в норме";

// "alarm_input".
inline constexpr char kKeySensor[] = "датчик";
inline constexpr char kKeySource[] = "источник";
inline constexpr char kKeyState[] = "состояние";  // also "disk_health"
inline constexpr char kKeyTopic[] = "тема";
inline constexpr char kAlarmOn[] = "тревога";
inline constexpr char kAlarmOff[] = "снята";
inline constexpr char kSensorDigitalInput[] = "digital_input";
inline constexpr char kSensorRelay[] = "relay";
inline constexpr char kSensorMotion[] = "motion";
inline constexpr char kSensorTamper[] = "tamper";
inline constexpr char kSensorLineCrossing[] = "line_crossing";
inline constexpr char kSensorIntrusion[] = "intrusion";

// "storage_error": the pool recording now goes to.
inline constexpr char kKeyWritingTo[] = "пишем_в";
inline constexpr char kReasonPoolLost[] = "основное место хранения недоступно";
inline constexpr char kReasonPoolBack[] = "основное место хранения вернулось";

// "disk_health".
inline constexpr char kKeyDisk[] = "диск";
inline constexpr char kKeyModel[] = "модель";
inline constexpr char kKeyReallocated[] = "переназначено";
inline constexpr char kKeyPendingSectors[] = "ожидает";
inline constexpr char kKeyWearPercent[] = "износ_процентов";
inline constexpr char kKeyPools[] = "места";  // pool names joined by ", "
inline constexpr char kHealthOK[] = "в норме";
inline constexpr char kHealthFailed[] = "отказ";

// "signal_lost", "signal_restored".
inline constexpr char kKeyName[] = "имя";
inline constexpr char kKeySilentSec[] = "молчит_секунд";
inline constexpr char kKeyMissingSec[] = "не_было_секунд";

// "clock_jump".
inline constexpr char kKeyDirection[] = "направление";
inline constexpr char kKeySeconds[] = "секунд";
inline constexpr char kKeyNewTime[] = "стало";
inline constexpr char kDirectionForward[] = "вперёд";
inline constexpr char kDirectionBackward[] = "назад";

// "retention_stuck".
inline constexpr char kKeyPlace[] = "место";
inline constexpr char kKeyFreePercent[] = "свободно_процентов";
inline constexpr char kReasonNoSpace[] = "свободное место ниже порога, а удалить нечего";
inline constexpr char kReasonSpaceFreed[] = "место освободилось";

// "note".
inline constexpr char kKeyText[] = "текст";
inline constexpr char kKeyAuthor[] = "автор";
inline constexpr char kAnonymous[] = "аноним";

}  // namespace korvanta::events
