/*
 * Turns a message key into text in the current language and fills in its arguments. A constant
 * table holds five translations per key; T searches it and picks the column for g_language, the
 * one piece of mutable state here, which SetLanguage replaces atomically. The Tf overloads and
 * FormatStreamError build on T: they copy the text it returns into a std::string, and those that
 * take arguments replace the placeholders themselves. A key that the table lacks comes back as its
 * own text, so a missing entry shows in the message instead of stopping the caller. No setup call
 * is needed first, since English is preset.
 */
#include "controller/i18n.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

namespace {

// One row of the catalogue. Rows are filled by position, so the order of these fields must match
// the order of the texts in kEntries; swapping two fields would compile and show the wrong
// language. A row that is one text short also compiles, and leaves es_419 null, which T would then
// return for Spanish. A placeholder has to appear in all five texts of a row, because the caller
// passes the same argument whatever the language.
struct Entry {
    // Compared byte for byte in T, so case and dots matter. It doubles as the fallback text when
    // no row matches, and should be unique, since a second row with the same key would not be
    // reached.
    const char* key;
    const char* zh_cn;
    const char* en_us;
    const char* de_de;
    const char* ja_jp;
    const char* es_419;
};

// clang-format off
constexpr Entry kEntries[] = {
    {"log.tool_change_wait",
     "换刀：等待所有应答并等待机器稳定空闲。",
     "Tool change: waiting for acknowledgements and stable Idle.",
     "Werkzeugwechsel: Warte auf Bestätigungen und stabilen Leerlauf.",
     "工具交換：応答と安定したアイドル状態を待っています。",
     "Cambio de herramienta: esperando confirmaciones e Idle estable."},
    {"log.tool_change_sent",
     "换刀指令已发送，等待实际换刀完成：%s",
     "Tool change sent; waiting for physical completion: %s",
     "Werkzeugwechsel gesendet; warte auf den Abschluss an der Maschine: %s",
     "工具交換を送信しました。物理的な完了を待っています：%s",
     "Cambio de herramienta enviado; esperando que termine en la máquina: %s"},
    {"log.tool_change_complete",
     "换刀完成，可以继续发送。",
     "Tool change completed; streaming may continue.",
     "Werkzeugwechsel abgeschlossen; das Senden kann weitergehen.",
     "工具交換が完了しました。送信を続行できます。",
     "Cambio de herramienta completado; el envío puede continuar."},
    {"log.tool_change_failed",
     "换刀失败，任务已停止。请检查机器并复位：%s",
     "Tool change failed; job stopped. Check the machine and reset: %s",
     "Werkzeugwechsel fehlgeschlagen; Auftrag gestoppt. Maschine prüfen und zurücksetzen: %s",
     "工具交換に失敗し、ジョブを停止しました。機械を確認してリセットしてください：%s",
     "Falló el cambio de herramienta; trabajo detenido. Revise la máquina y reinicie: %s"},
    {"log.tool_change_resume_blocked",
     "无法继续：换刀尚未完成或发送已出错。",
     "Cannot resume: tool change is pending or the stream has failed.",
     "Fortsetzen nicht möglich: Werkzeugwechsel ausstehend oder Übertragung fehlgeschlagen.",
     "再開できません：工具交換が保留中か、送信が失敗しています。",
     "No se puede reanudar: hay un cambio de herramienta pendiente o el envío falló."},
    {"log.command_too_long",
     "指令超过 127 字节发送窗口。",
     "Command exceeds the 127-byte send window.",
     "Befehl überschreitet das Sendefenster von 127 Byte.",
     "コマンドが 127 バイトの送信ウィンドウを超えています。",
     "El comando supera la ventana de envío de 127 bytes."},
    {"log.connection_failed",
     "连接失败：%s",
     "Connection failed: %s",
     "Verbindung fehlgeschlagen: %s",
     "接続に失敗しました：%s",
     "Falló la conexión: %s"},
    {"log.serial_close_failed",
     "关闭串口失败：%s",
     "Serial close failed: %s",
     "Schließen der seriellen Schnittstelle fehlgeschlagen: %s",
     "シリアルポートを閉じられませんでした：%s",
     "Falló el cierre del puerto serie: %s"},
    {"log.serial_close_unknown",
     "关闭串口失败：未知错误。",
     "Serial close failed: unknown error.",
     "Schließen der seriellen Schnittstelle fehlgeschlagen: unbekannter Fehler.",
     "シリアルポートを閉じられませんでした：不明なエラー。",
     "Falló el cierre del puerto serie: error desconocido."},
    {"log.serial_lost",
     "串口连接已断开：%s",
     "Serial connection lost: %s",
     "Serielle Verbindung verloren: %s",
     "シリアル接続が切断されました：%s",
     "Se perdió la conexión serie: %s"},
    {"log.serial_no_longer_open",
     "串口已不再打开",
     "serial port is no longer open",
     "serielle Schnittstelle ist nicht mehr geöffnet",
     "シリアルポートはもう開いていません",
     "el puerto serie ya no está abierto"},
    {"log.serial_write_unknown",
     "未知的串口写入错误",
     "unknown serial write error",
     "unbekannter Schreibfehler der seriellen Schnittstelle",
     "不明なシリアル書き込みエラー",
     "error de escritura serie desconocido"},
    {"log.serial_io_unknown",
     "串口 I/O 线程发生未知异常",
     "unknown exception in serial I/O thread",
     "unbekannte Ausnahme im seriellen E/A-Thread",
     "シリアル I/O スレッドで不明な例外が発生しました",
     "excepción desconocida en el hilo de E/S serie"},
    {"log.jog_cancel",
     "取消点动",
     "Jog cancel",
     "Tippbetrieb abbrechen",
     "ジョグ取消",
     "Cancelar desplazamiento"},
    {"log.jog_skipped",
     "已跳过点动：机器必须空闲且指令缓冲区已清空。",
     "Jog skipped: machine must be idle and command buffers must be clear.",
     "Tippbetrieb übersprungen: Maschine muss im Leerlauf und die Befehlspuffer müssen leer sein.",
     "ジョグをスキップしました：機械がアイドルで、コマンドバッファが空である必要があります。",
     "Desplazamiento omitido: la máquina debe estar inactiva y los búferes de comandos vacíos."},
    {"log.home_skipped",
     "已跳过回零：机器必须处于空闲或报警状态且没有待处理指令。",
     "Home skipped: machine must be Idle/Alarm with no pending commands.",
     "Referenzfahrt übersprungen: Maschine muss Idle/Alarm sein, ohne ausstehende Befehle.",
     "原点復帰をスキップしました：機械が Idle/Alarm で、保留中のコマンドがない必要があります。",
     "Búsqueda de origen omitida: la máquina debe estar en Idle/Alarm sin comandos pendientes."},
    {"log.unlock_skipped",
     "已跳过解锁：机器必须处于空闲或报警状态且没有待处理指令。",
     "Unlock skipped: machine must be Idle/Alarm with no pending commands.",
     "Entsperren übersprungen: Maschine muss Idle/Alarm sein, ohne ausstehende Befehle.",
     "ロック解除をスキップしました：機械が Idle/Alarm で、保留中のコマンドがない必要があります。",
     "Desbloqueo omitido: la máquina debe estar en Idle/Alarm sin comandos pendientes."},
    {"log.set_zero_skipped",
     "已跳过设零：机器必须空闲且指令缓冲区已清空。",
     "Set zero skipped: machine must be idle and command buffers must be clear.",
     "Nullpunkt setzen übersprungen: Maschine muss im Leerlauf und die Befehlspuffer müssen leer sein.",
     "ゼロ設定をスキップしました：機械がアイドルで、コマンドバッファが空である必要があります。",
     "Fijar cero omitido: la máquina debe estar inactiva y los búferes de comandos vacíos."},
    {"log.z_probe_skipped",
     "已跳过 Z 轴对刀：机器必须空闲且指令缓冲区已清空。",
     "Z-Probe skipped: machine must be idle and command buffers must be clear.",
     "Z-Antastung übersprungen: Maschine muss im Leerlauf und die Befehlspuffer müssen leer sein.",
     "Z プローブをスキップしました：機械がアイドルで、コマンドバッファが空である必要があります。",
     "Sondeo Z omitido: la máquina debe estar inactiva y los búferes de comandos vacíos."},
    {"log.invalid_probe_settings",
     "对刀板厚度或最大行程无效。",
     "Invalid probe plate thickness or maximum travel.",
     "Ungültige Tastplattendicke oder maximaler Verfahrweg.",
     "プローブプレートの厚さまたは最大移動量が無効です。",
     "Grosor de placa de sondeo o recorrido máximo no válido."},
    {"log.mdi_skipped",
     "已跳过手动指令：机器忙或指令缓冲区未清空。",
     "MDI skipped: machine is busy or command buffers are not clear.",
     "MDI übersprungen: Maschine ist beschäftigt oder die Befehlspuffer sind nicht leer.",
     "MDI をスキップしました：機械が動作中か、コマンドバッファが空ではありません。",
     "MDI omitido: la máquina está ocupada o los búferes de comandos no están vacíos."},
    {"log.laser_control_skipped",
     "已跳过激光控制：机器必须已连接、空闲且指令缓冲区已清空。",
     "Laser control skipped: machine must be connected and idle with clear command buffers.",
     "Lasersteuerung übersprungen: Maschine muss verbunden und im Leerlauf sein, mit leeren Befehlspuffern.",
     "レーザー制御をスキップしました：機械が接続済みでアイドル、コマンドバッファが空である必要があります。",
     "Control del láser omitido: la máquina debe estar conectada e inactiva, con los búferes vacíos."},
    {"log.spindle_control_skipped",
     "已跳过主轴控制：机器必须已连接、空闲、激光关闭且指令缓冲区已清空。",
     "Spindle control skipped: machine must be connected and idle, with laser off and clear command buffers.",
     "Spindelsteuerung übersprungen: Maschine muss verbunden und im Leerlauf sein, Laser aus und Befehlspuffer leer.",
     "主軸制御をスキップしました：機械が接続済みでアイドル、レーザーがオフ、コマンドバッファが空である必要があります。",
     "Control del husillo omitido: la máquina debe estar conectada e inactiva, con el láser apagado y los búferes vacíos."},
    {"log.override_unsupported",
     "已阻止倍率指令：尚未确认 GRBL 1.1 对应的实时倍率支持。",
     "Override command blocked: corresponding GRBL 1.1 realtime override support is not confirmed.",
     "Override-Befehl blockiert: die passende GRBL-1.1-Echtzeit-Override-Unterstützung ist nicht bestätigt.",
     "オーバーライドコマンドをブロックしました：対応する GRBL 1.1 リアルタイムオーバーライドのサポートが確認されていません。",
     "Comando de ajuste bloqueado: no se ha confirmado el soporte de ajustes en tiempo real de GRBL 1.1."},
    {"log.config_export_skipped",
     "已跳过读取配置：机器忙或未连接。",
     "Configuration export skipped: machine is busy or disconnected.",
     "Konfigurationsexport übersprungen: Maschine ist beschäftigt oder nicht verbunden.",
     "設定のエクスポートをスキップしました：機械が動作中か未接続です。",
     "Exportación de configuración omitida: la máquina está ocupada o desconectada."},
    {"log.config_export_empty",
     "GRBL 没有返回任何机器配置项。",
     "GRBL returned no machine configuration entries.",
     "GRBL hat keine Maschinenkonfigurationseinträge geliefert.",
     "GRBL から機械設定項目が返されませんでした。",
     "GRBL no devolvió ninguna entrada de configuración de la máquina."},
    {"log.config_export_disconnected",
     "读取配置时设备已断开。",
     "Device disconnected while reading configuration.",
     "Gerät wurde beim Lesen der Konfiguration getrennt.",
     "設定の読み取り中にデバイスが切断されました。",
     "El dispositivo se desconectó mientras se leía la configuración."},
    {"log.config_export_serial_lost",
     "读取配置时串口连接已断开。",
     "Serial connection lost while reading configuration.",
     "Serielle Verbindung beim Lesen der Konfiguration verloren.",
     "設定の読み取り中にシリアル接続が切断されました。",
     "Se perdió la conexión serie mientras se leía la configuración."},
    {"log.config_export_reset",
     "控制器复位，配置读取已中断。",
     "Configuration read was interrupted by controller reset.",
     "Das Lesen der Konfiguration wurde durch einen Controller-Reset unterbrochen.",
     "コントローラーのリセットにより設定の読み取りが中断されました。",
     "La lectura de la configuración se interrumpió por un reinicio del controlador."},
    {"log.load_skipped",
     "已跳过加载：请等待机器和指令缓冲区空闲。",
     "Load skipped: wait until the machine and command buffers are idle.",
     "Laden übersprungen: warten, bis Maschine und Befehlspuffer im Leerlauf sind.",
     "読み込みをスキップしました：機械とコマンドバッファがアイドルになるまで待ってください。",
     "Carga omitida: espere a que la máquina y los búferes de comandos estén inactivos."},
    {"log.open_file_failed",
     "打开文件失败：%s",
     "Failed to open file: %s",
     "Datei konnte nicht geöffnet werden: %s",
     "ファイルを開けませんでした：%s",
     "No se pudo abrir el archivo: %s"},
    {"log.load_out_of_memory",
     "内存不足，无法加载 %s：程序未加载。",
     "Not enough memory to load %s: the program was not loaded.",
     "Nicht genug Speicher, um %s zu laden: das Programm wurde nicht geladen.",
     "メモリが不足しているため %s を読み込めません：プログラムは読み込まれていません。",
     "No hay memoria suficiente para cargar %s: el programa no se cargó."},
    {"log.frame_skipped",
     "已跳过走边框：机器必须空闲、已加载边界且指令缓冲区已清空。",
     "Frame skipped: machine must be idle, loaded bounds must exist, and command buffers must be clear.",
     "Rahmenfahrt übersprungen: Maschine muss im Leerlauf sein, Grenzen müssen geladen und Befehlspuffer leer sein.",
     "フレーム動作をスキップしました：機械がアイドルで、範囲が読み込まれ、コマンドバッファが空である必要があります。",
     "Recorrido del marco omitido: la máquina debe estar inactiva, con límites cargados y búferes vacíos."},
    {"log.start_not_connected",
     "无法开始：机器未连接。",
     "Cannot start: machine is not connected.",
     "Start nicht möglich: Maschine ist nicht verbunden.",
     "開始できません：機械が接続されていません。",
     "No se puede iniciar: la máquina no está conectada."},
    {"log.start_no_gcode",
     "无法开始：未加载 G 代码。",
     "Cannot start: no G-code loaded.",
     "Start nicht möglich: kein G-Code geladen.",
     "開始できません：G コードが読み込まれていません。",
     "No se puede iniciar: no hay código G cargado."},
    {"log.start_stream_error",
     "无法开始：发送处于错误状态。请停止/复位或重新加载 G 代码。",
     "Cannot start: stream is in error state. Stop/reset or reload G-code first.",
     "Start nicht möglich: Übertragung im Fehlerzustand. Zuerst stoppen/zurücksetzen oder G-Code neu laden.",
     "開始できません：送信がエラー状態です。先に停止/リセットするか G コードを再読み込みしてください。",
     "No se puede iniciar: el envío está en error. Detenga/reinicie o vuelva a cargar el código G."},
    {"log.start_already_running",
     "无法开始：任务已在运行。",
     "Cannot start: job is already running.",
     "Start nicht möglich: Auftrag läuft bereits.",
     "開始できません：ジョブはすでに実行中です。",
     "No se puede iniciar: el trabajo ya está en marcha."},
    {"log.start_paused",
     "无法开始：任务已暂停，请使用继续。",
     "Cannot start: job is paused. Use resume instead.",
     "Start nicht möglich: Auftrag ist pausiert. Stattdessen fortsetzen.",
     "開始できません：ジョブは一時停止中です。再開を使用してください。",
     "No se puede iniciar: el trabajo está en pausa. Use reanudar."},
    {"log.start_waiting_response",
     "无法开始：正在等待未完成指令的应答。",
     "Cannot start: waiting for pending command responses.",
     "Start nicht möglich: warte auf Antworten ausstehender Befehle.",
     "開始できません：保留中のコマンドの応答を待っています。",
     "No se puede iniciar: esperando respuestas de comandos pendientes."},
    {"log.start_not_idle",
     "无法开始：机器状态为 %s，不是空闲。",
     "Cannot start: machine is %s, not Idle.",
     "Start nicht möglich: Maschine ist %s, nicht Idle.",
     "開始できません：機械は %s で、Idle ではありません。",
     "No se puede iniciar: la máquina está en %s, no en Idle."},
    {"log.pause_not_running",
     "无法暂停：机器未在运行。",
     "Cannot pause: machine is not running.",
     "Pause nicht möglich: Maschine läuft nicht.",
     "一時停止できません：機械は動作していません。",
     "No se puede pausar: la máquina no está en marcha."},
    {"log.resume_not_hold",
     "无法继续：机器不处于暂停或门开状态。",
     "Cannot resume: machine is not in Hold/Door state.",
     "Fortsetzen nicht möglich: Maschine ist nicht im Zustand Hold/Door.",
     "再開できません：機械は Hold/Door 状態ではありません。",
     "No se puede reanudar: la máquina no está en estado Hold/Door."},
    {"log.stop_no_job",
     "无法停止：没有可停止的任务或运动。",
     "Cannot stop: no active job or motion to stop.",
     "Stopp nicht möglich: kein aktiver Auftrag und keine Bewegung.",
     "停止できません：停止するジョブや動作がありません。",
     "No se puede detener: no hay trabajo ni movimiento activo."},
    {"log.stop_hold_timed_out",
     "停止：进给保持未能在 %s 内使机器停稳；仍已发送软复位，机器位置可能已丢失。",
     "Stop: the feed hold did not bring the machine to a standstill within %s; soft reset sent anyway, the machine position may be lost.",
     "Stopp: Der Vorschubhalt hat die Maschine nicht innerhalb von %s angehalten; Soft-Reset trotzdem gesendet, die Maschinenposition ist möglicherweise verloren.",
     "停止：フィードホールドで %s 以内に機械が停止しませんでした。ソフトリセットを送信しました。機械位置が失われた可能性があります。",
     "Parada: la retención de avance no detuvo la máquina en %s; se envió el reinicio suave de todos modos, la posición de la máquina puede haberse perdido."},
    {"log.stop_homing",
     "停止：机器正在回原点，进给保持无法使其停止；已立即发送软复位：回原点已中止，机器移动前必须重新回原点。",
     "Stop: the machine was homing, which a feed hold cannot stop; soft reset sent at once: homing was stopped, the machine must be homed again before it moves.",
     "Stopp: Die Maschine fuhr die Referenzfahrt, die ein Vorschubhalt nicht anhält; Soft-Reset sofort gesendet: Die Referenzfahrt wurde abgebrochen, die Maschine muss vor der nächsten Bewegung erneut referenziert werden.",
     "停止：機械は原点復帰中で、フィードホールドでは停止できません。ソフトリセットを直ちに送信しました：原点復帰は中止されました。動かす前に再度原点復帰が必要です。",
     "Parada: la máquina estaba buscando el origen, que la retención de avance no detiene; se envió el reinicio suave de inmediato: la búsqueda de origen se detuvo, la máquina debe buscar el origen de nuevo antes de moverse."},
    {"log.controller_restarted",
     "控制器自行重启：机器可能正在执行重启后收到的指令，已将其停止（进给保持，停稳后软复位）。继续之前请先回原点（$H）。",
     "The controller restarted on its own: it may have run what reached it after the restart, so the machine was stopped (feed hold, then soft reset once it stood). Home it ($H) before going on.",
     "Die Steuerung hat sich von selbst neu gestartet: Sie hat möglicherweise ausgeführt, was sie nach dem Neustart erreichte, daher wurde die Maschine angehalten (Vorschubhalt, dann Soft-Reset im Stillstand). Vor dem Weitermachen referenzieren ($H).",
     "コントローラーが自ら再起動しました：再起動後に届いた指令を実行した可能性があるため、機械を停止しました（フィードホールド、停止後にソフトリセット）。続行する前に原点復帰（$H）してください。",
     "El controlador se reinició por sí solo: pudo ejecutar lo que le llegó tras el reinicio, así que la máquina se detuvo (retención de avance y, ya detenida, reinicio suave). Busque el origen ($H) antes de continuar."},
    {"log.stop_reset_again",
     "停止：控制器未显示已执行软复位（其下一个状态报告之前没有启动信息：复位未送达）；已再次发送软复位。",
     "Stop: the controller showed no sign of the soft reset (no start-up banner ahead of its next status report: the reset did not reach it); soft reset sent again.",
     "Stopp: Die Steuerung zeigte kein Zeichen des Soft-Resets (keine Startmeldung vor ihrem nächsten Statusbericht: der Reset kam nicht an); Soft-Reset erneut gesendet.",
     "停止：コントローラーにソフトリセットの形跡がありません（次のステータスレポートの前に起動メッセージがありません：リセットが届いていません）。ソフトリセットを再送しました。",
     "Parada: el controlador no mostró señal del reinicio suave (ningún mensaje de arranque antes de su siguiente informe de estado: el reinicio no llegó); reinicio suave enviado de nuevo."},
    {"log.stop_reset_unconfirmed",
     "停止：控制器始终未表明已执行软复位：它可能仍保留着任务的剩余部分，循环启动会继续执行。继续之前请复位控制器，或将其断电重启。",
     "Stop: the controller never showed that it took the soft reset: it may still hold the rest of the job, which a cycle start would run. Reset it, or switch it off and on, before going on.",
     "Stopp: Die Steuerung hat nie gezeigt, dass sie den Soft-Reset ausgeführt hat: Sie hält möglicherweise noch den Rest des Auftrags, den ein Zyklusstart ausführen würde. Vor dem Weitermachen zurücksetzen oder aus- und wieder einschalten.",
     "停止：コントローラーはソフトリセットを実行したことを示しませんでした。ジョブの残りを保持している可能性があり、サイクルスタートで実行されます。続行する前にリセットするか、電源を入れ直してください。",
     "Parada: el controlador nunca mostró que aceptara el reinicio suave: puede conservar aún el resto del trabajo, que un inicio de ciclo ejecutaría. Reinícielo, o apáguelo y enciéndalo, antes de continuar."},
    {"log.stop_tool_change_cut_off",
     "停止：换刀未在 %s 内结束；已在机器停稳时发送软复位：换刀已中断，机器保持其位置。",
     "Stop: the tool change did not end within %s; soft reset sent with the machine standing: the tool change was cut off, the machine keeps its position.",
     "Stopp: Der Werkzeugwechsel endete nicht innerhalb von %s; Soft-Reset bei stehender Maschine gesendet: Der Werkzeugwechsel wurde abgebrochen, die Maschine behält ihre Position.",
     "停止：工具交換が %s 以内に終わりませんでした。機械が停止した状態でソフトリセットを送信しました：工具交換は中断され、機械は位置を保持しています。",
     "Parada: el cambio de herramienta no terminó en %s; se envió el reinicio suave con la máquina detenida: el cambio de herramienta se interrumpió, la máquina conserva su posición."},
    {"log.stop_resume_blocked",
     "无法继续：机器正在停止。",
     "Cannot resume: the machine is being stopped.",
     "Fortsetzen nicht möglich: Die Maschine wird gerade gestoppt.",
     "再開できません：機械を停止中です。",
     "No se puede reanudar: la máquina se está deteniendo."},
    {"log.rx_underflow",
     "协议警告：接收字节计数下溢，已重置为 0。",
     "Protocol warning: RX byte counter underflow, reset to 0.",
     "Protokollwarnung: Unterlauf des RX-Bytezählers, auf 0 zurückgesetzt.",
     "プロトコル警告：RX バイトカウンタがアンダーフローしたため 0 にリセットしました。",
     "Advertencia de protocolo: desbordamiento negativo del contador RX, puesto a 0."},
    {"log.stream_error_line",
     "GRBL 报错，发送已在队列第 %d 行停止：%s",
     "Stream stopped on GRBL error at queued line %d: %s",
     "Übertragung bei GRBL-Fehler in Zeile %d der Warteschlange gestoppt: %s",
     "GRBL エラーによりキューの %d 行目で送信を停止しました：%s",
     "Envío detenido por error de GRBL en la línea %d de la cola: %s"},
    {"log.blocking_command_failed",
     "阻塞指令执行失败：%s",
     "Blocking command failed: %s",
     "Blockierender Befehl fehlgeschlagen: %s",
     "ブロッキングコマンドが失敗しました：%s",
     "Falló el comando bloqueante: %s"},
    {"log.response_without_command",
     "协议警告：收到应答但没有待处理指令：%s",
     "Protocol warning: response without pending command: %s",
     "Protokollwarnung: Antwort ohne ausstehenden Befehl: %s",
     "プロトコル警告：保留中のコマンドがない応答です：%s",
     "Advertencia de protocolo: respuesta sin comando pendiente: %s"},
    {"log.auto_paused_alarm",
     "已自动暂停：机器处于报警状态。",
     "Auto-paused: Machine is in ALARM state.",
     "Automatisch pausiert: Maschine ist im ALARM-Zustand.",
     "自動一時停止：機械が ALARM 状態です。",
     "Pausa automática: la máquina está en estado ALARM."},
    {"log.probe_disconnected",
     "Z 轴对刀时连接已断开。",
     "Disconnected while Z probing.",
     "Während der Z-Antastung getrennt.",
     "Z プローブ中に切断されました。",
     "Desconectado durante el sondeo Z."},
    {"log.probe_serial_lost",
     "Z 轴对刀时串口连接已断开：%s",
     "Serial connection lost while Z probing: %s",
     "Serielle Verbindung während der Z-Antastung verloren: %s",
     "Z プローブ中にシリアル接続が切断されました：%s",
     "Se perdió la conexión serie durante el sondeo Z: %s"},
    {"log.probe_cancelled_reset",
     "Z 轴对刀已被软复位取消。",
     "Z probing was cancelled by soft reset.",
     "Z-Antastung wurde durch Soft-Reset abgebrochen.",
     "Z プローブはソフトリセットで取り消されました。",
     "El sondeo Z se canceló por reinicio por software."},
    {"log.probe_cancelled",
     "Z 轴对刀已取消。",
     "Z probing was cancelled.",
     "Z-Antastung wurde abgebrochen.",
     "Z プローブは取り消されました。",
     "El sondeo Z se canceló."},
    {"log.probe_rejected",
     "GRBL 拒绝了 Z 轴对刀指令：%s",
     "GRBL rejected a Z probe command: %s",
     "GRBL hat einen Z-Antastbefehl abgelehnt: %s",
     "GRBL が Z プローブコマンドを拒否しました：%s",
     "GRBL rechazó un comando de sondeo Z: %s"},
    {"log.probe_stopped",
     "Z 轴对刀已停止：%s",
     "Z probing stopped with %s",
     "Z-Antastung beendet mit %s",
     "Z プローブが停止しました：%s",
     "El sondeo Z se detuvo con %s"},
    {"log.probe_controller_reset",
     "Z 轴对刀时控制器复位。",
     "Controller reset while Z probing.",
     "Controller-Reset während der Z-Antastung.",
     "Z プローブ中にコントローラーがリセットされました。",
     "Reinicio del controlador durante el sondeo Z."},
    {"log.probe_completed",
     "Z 轴对刀完成。",
     "Z probing completed.",
     "Z-Antastung abgeschlossen.",
     "Z プローブが完了しました。",
     "Sondeo Z completado."},
};
// clang-format on

constexpr I18n::Language kLanguages[] = {I18n::ZhCN, I18n::EnUS, I18n::DeDE, I18n::JaJP, I18n::Es419};

// Indexed by the Language value itself, unlike kLanguages, which is indexed by list position. The
// order here must therefore follow the enumerators' values, or LanguageName would label a language
// with another one's name. Each name is written in its own language, so users can find theirs
// whatever language is current.
constexpr const char* kLanguageNames[] = {
    "简体中文 (zh-CN)", "English (en-US)", "Deutsch (de-DE)", "日本語 (ja-JP)", "Español (es-419)",
};

// Read by every lookup and written by SetLanguage, possibly from different threads, hence the
// atomic. Relaxed order is enough because the value stands alone: the texts it selects are
// compile-time constants, so no other data has to become visible along with it. The atomic is
// constant-initialised, so a lookup made while other static objects are being constructed already
// sees English.
std::atomic<I18n::Language> g_language{I18n::EnUS};

// Maps a language to its field in a row. A new language needs a field in Entry, a text in each
// row, a case here, an element in kLanguages and in kLanguageNames, and a wider range check in
// LanguageName.
const char* Column(const Entry& entry, I18n::Language language) {
    switch (language) {
        case I18n::EnUS: return entry.en_us;
        case I18n::DeDE: return entry.de_de;
        case I18n::JaJP: return entry.ja_jp;
        case I18n::Es419: return entry.es_419;
        // Serves ZhCN, which has no case of its own, and also any value outside the enumerators. A
        // language added to the enum but forgotten here would silently show Chinese.
        default: return entry.zh_cn;
    }
}

// Length of the longest prefix of `text` no longer than `limit` that does
// not end inside a UTF-8 sequence.
std::size_t Utf8Cut(const std::string& text, std::size_t limit) {
    // Besides saving work, this keeps the loop below in bounds: past this point limit is less than
    // the size, so text[cut] is an existing byte.
    if (text.size() <= limit) return text.size();
    // The byte at cut is the first one to be dropped. If it is a continuation byte (binary
    // 10xxxxxx, which the 0xC0 mask reduces to 0x80), cutting there would split a character, so
    // the cut moves back to that character's lead byte. Example: "a€" is the bytes 61 E2 82 AC;
    // with limit 3 the cut starts at AC, passes 82 and stops at E2, giving 1, so "a" remains.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The character whose lead byte sits at cut is dropped whole. The result can be 0 when the
    // limit is smaller than the first character, or when the text starts with nothing but
    // continuation bytes up to the limit.
    return cut;
}

}  // namespace

// Finds the key by a linear search and returns a pointer without copying. A hit points to a string
// literal, which stays valid for the whole run, even after a later SetLanguage. A miss returns the
// caller's own pointer, which lives just as long as the caller's buffer, so a key built at run
// time must outlive the use of the result. Placeholders such as "%s" are left in the text; use the
// Tf overload with an argument, or FormatStreamError, to fill them.
const char* I18n::T(const char* key) {
    // strcmp must not be given null, so a null key is handed straight back. Callers of T with a
    // possibly null key have to expect a null result.
    if (key == nullptr) return key;
    // Loaded once, before the search, so a SetLanguage running at the same time affects either
    // this whole lookup or none of it. Two successive calls to T may still return different
    // languages.
    const Language language = g_language.load(std::memory_order_relaxed);
    for (const Entry& entry : kEntries) {
        // strcmp compares contents, not addresses, so a key assembled elsewhere matches the
        // literal in the table. The first match ends the search.
        if (std::strcmp(entry.key, key) == 0) return Column(entry, language);
    }
    // Example: a mistyped "log.jog_cancelled" matches no row, since the table has
    // "log.jog_cancel", and the message then reads "log.jog_cancelled".
    return key;
}

// A snapshot: another thread may change the language right after the load.
I18n::Language I18n::GetLanguage() { return g_language.load(std::memory_order_relaxed); }

// Takes effect from the next lookup on. Strings already built by Tf or FormatStreamError, and
// pointers already returned by T, keep their old language, so text on display has to be fetched
// again. The value is stored unchecked; one outside the enumerators makes T and LanguageName fall
// back to Chinese.
void I18n::SetLanguage(Language language) { g_language.store(language, std::memory_order_relaxed); }

// Derived from kLanguages, so adding an element there extends the valid index range of LanguageAt
// without a second edit. It is cast to int to match the signed index that LanguageAt compares it
// with.
int I18n::LanguageCount() { return static_cast<int>(std::size(kLanguages)); }

// Turns a list position into a language, for callers that walk 0 to LanguageCount() - 1. With the
// five elements above, LanguageAt(4) is Es419, while LanguageAt(5) and LanguageAt(-1) both give
// ZhCN.
I18n::Language I18n::LanguageAt(int index) {
    // The negative test has to be there as well as the upper bound: the index is signed, and -1
    // would otherwise read before the array.
    if (index < 0 || index >= LanguageCount()) return ZhCN;
    return kLanguages[index];
}

// Returns a name from the static table, so the pointer stays valid and must not be freed.
const char* I18n::LanguageName(Language language) {
    // Guards the array index against values that are not enumerators, such as one cast from a
    // stored number. ZhCN needs no test of its own: whether it is caught here or passes on to the
    // next line, it reads the same element. Es419 is the upper bound, so a language added after it
    // would show the Chinese name until this check is widened.
    if (language < EnUS || language > Es419) return kLanguageNames[ZhCN];
    return kLanguageNames[language];
}

// Reads the language once and passes it on, so the name belongs to a single value even while
// another thread is switching.
const char* I18n::CurrentLanguageName() { return LanguageName(GetLanguage()); }

// Gives the caller an owned copy, independent of the key's lifetime. The key must not be null,
// because T would return null and a std::string cannot be built from that. An entry with a
// placeholder comes out with the "%s" still in it.
std::string Tf(const char* key) { return I18n::T(key); }

// Fills the first "%s" of the text with arg. Example in English: Tf("log.connection_failed",
// "timeout") finds "Connection failed: %s" and returns "Connection failed: timeout". The argument
// is inserted as it is and not searched again, so a "%" in an error message does no harm. A "%d"
// is not handled here, which is why log.stream_error_line has its own function. The key must not
// be null.
std::string Tf(const char* key, const std::string& arg) {
    std::string text = I18n::T(key);
    const std::size_t at = text.find("%s");
    // Keeps the argument when there is nowhere to put it, for example when the key is unknown:
    // Tf("log.unlisted", " COM3") returns "log.unlisted COM3". No separator is added, so the two
    // parts run together unless one of them brings a blank.
    if (at == std::string::npos) return text + arg;
    // The 2 is the length of "%s". A single replacement is made; a second "%s" in the same text
    // would stay visible.
    text.replace(at, 2, arg);
    return text;
}

std::string FormatStreamError(int line_number, const std::string& text) {
    // Formats like the C library's printf with "%d", "%s" and "%%", without
    // handing a catalogue text to printf as its format.
    const std::string_view format = I18n::T("log.stream_error_line");
    // Built apart from the format. The loop scans just the format, so a "%d" or "%%" inside the
    // inserted text is not expanded.
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Copies ordinary bytes one at a time, which also carries multi-byte characters through
        // intact, since no byte of a UTF-8 sequence equals '%'. The second test covers a '%' at
        // the very end: it is copied as it stands, and format[i + 1] below is not read past the
        // end.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        // From here on i is at a '%' and at least one more byte follows it.
        const char spec = format[i + 1];
        if (spec == 'd') {
            // Written in full with a minus sign if negative; nothing here checks the range of the
            // number.
            out += std::to_string(line_number);
        } else if (spec == 's') {
            // Not shortened at this point; a long controller text is cut together with the rest at
            // the end.
            out += text;
        } else if (spec == '%') {
            // Both signs are consumed, so the second one does not start a new placeholder: "%%d"
            // comes out as the literal "%d", not as "%" and a number.
            out.push_back('%');
        } else {
            // An unknown letter is kept instead of dropped: for "%x" the '%' is written here, and
            // the continue skips the extra step below, so the next pass copies the 'x' as an
            // ordinary byte.
            out.push_back('%');
            continue;
        }
        // Steps over the letter after a handled '%'; the loop's own ++i then moves to the byte
        // after it. Without this, "%d" would give the number followed by a stray "d".
        ++i;
    }
    // The limit counts bytes, not characters, so Chinese or Japanese messages hold fewer
    // characters than English ones. Cutting through Utf8Cut keeps the end from being half a
    // character. In all five translations "%s" comes last, so the tail of the controller's text is
    // lost first and the number before it survives longer. Utf8Cut returns at most the current
    // size, so resize can shorten the string but not pad it.
    out.resize(Utf8Cut(out, kStreamErrorMaxBytes));
    return out;
}
