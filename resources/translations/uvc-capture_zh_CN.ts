<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>stationview::StationView</name>
    <message>
        <location filename="../../window/station/station_view.cpp" line="184"/>
        <source>done</source>
        <translation>完成</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="185"/>
        <source>skipped</source>
        <translation>跳过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="186"/>
        <source>FAILED</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="193"/>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="389"/>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="391"/>
        <source>The plan's key "%1"</source>
        <translation>计划中的“%1”项</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="402"/>
        <source>NOT READY</source>
        <translation>未就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="403"/>
        <source>READY</source>
        <translation>就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="404"/>
        <source>RUNNING</source>
        <translation>运行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="405"/>
        <source>PASS</source>
        <translation>通过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="406"/>
        <source>FAIL</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="407"/>
        <source>STOPPED</source>
        <translation>已停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="415"/>
        <source>A unit is running: wait for its end before closing.</source>
        <translation>设备正在处理中：请等待结束后再关闭。</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="416"/>
        <source>Closing once this unit has ended</source>
        <translation>当前设备完成后关闭</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="418"/>
        <source>The line stops after this unit: its firmware write is running</source>
        <translation>当前设备完成后产线停止：正在写入固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="419"/>
        <source>The line stops after this unit</source>
        <translation>当前设备完成后产线停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="420"/>
        <source>The line is stopping</source>
        <translation>产线正在停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="424"/>
        <source>Nothing was scanned: scan the %1</source>
        <translation>未扫描到内容：请扫描%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="425"/>
        <source>%1 is not a %2</source>
        <translation>%1 不是有效的%2</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="430"/>
        <source>Nothing was started. Scan the board again</source>
        <translation>未开始任何操作。请重新扫描电路板</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="435"/>
        <source>This unit has passed and is still on the fixture: take it off and connect the next unit</source>
        <translation>此设备已通过，仍在治具上：请取下并连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="436"/>
        <source>This unit (%1) has passed and is still on the fixture: take it off and connect the next unit</source>
        <translation>此设备（%1）已通过，仍在治具上：请取下并连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="438"/>
        <source>The line is stopped. Press Start to go on</source>
        <translation>产线已停止。按“开始”继续</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="440"/>
        <source>The station stopped: %1</source>
        <translation>工位已停止：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="441"/>
        <source>Press Start to go on once it is mended</source>
        <translation>排除故障后按“开始”继续</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="443"/>
        <source>The station cannot start:</source>
        <translation>工位无法启动：</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="449"/>
        <source>The device is in use by another program: close that program, then press Start</source>
        <translation>设备正被其他程序占用：请关闭该程序，然后按“开始”</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="450"/>
        <source>The device cannot be locked against other programs: call the line's engineer</source>
        <translation>无法锁定设备以防其他程序使用：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="452"/>
        <source>The station does not close in full screen: leave full screen first</source>
        <translation>全屏模式下工位不能关闭：请先退出全屏</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="469"/>
        <source>Supervisor's PIN to stop the line</source>
        <translation>停止产线需要主管密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="470"/>
        <source>Supervisor's PIN to close the station</source>
        <translation>关闭工位需要主管密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="471"/>
        <source>Supervisor's PIN to leave full screen</source>
        <translation>退出全屏需要主管密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="472"/>
        <source>Supervisor's PIN to reset the shift's counts</source>
        <translation>清零本班计数需要主管密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="473"/>
        <source>Supervisor's PIN to test this unit again</source>
        <translation>重新测试此设备需要主管密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="480"/>
        <source>Units %1   Passed %2   Failed %3   Retests %4   First-pass yield %5   Yield %6</source>
        <translation>设备 %1   通过 %2   失败 %3   复测 %4   直通率 %5   良率 %6</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="490"/>
        <source>next: %1</source>
        <translation>下一块板：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="497"/>
        <source>UVC Capture station</source>
        <translation>UVC Capture 工位</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="624"/>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="628"/>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="631"/>
        <source>Escape</source>
        <translation>Esc 键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="672"/>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="674"/>
        <source>Space or Enter</source>
        <translation>空格键或回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="676"/>
        <source>Check again</source>
        <translation>重新检查</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="678"/>
        <source>Enter</source>
        <translation>回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="682"/>
        <source>Test again</source>
        <translation>重新测试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="690"/>
        <source>Reset counts</source>
        <translation>计数清零</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="694"/>
        <source>Leave full screen</source>
        <translation>退出全屏</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="711"/>
        <source>Step</source>
        <translation>步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="711"/>
        <source>State</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="711"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="723"/>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="723"/>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="723"/>
        <source>Failed step</source>
        <translation>失败步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="723"/>
        <source>Cycle</source>
        <translation>周期</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="821"/>
        <source>%1:</source>
        <translation>%1：</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="953"/>
        <source>Escape or Cancel closes this panel; a scan still reaches the unit</source>
        <translation>按 Esc 或“取消”关闭此面板；扫码仍会送到设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="956"/>
        <source>Wrong PIN (%1)</source>
        <translation>密码错误（%1）</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="958"/>
        <source>The next PIN is taken in %1 s</source>
        <translation>%1 秒后才能再次输入密码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="960"/>
        <source>That was not a PIN: a PIN is 4 to 12 digits</source>
        <translation>这不是密码：密码为 4 到 12 位数字</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1058"/>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1059"/>
        <source>Stop the line after the unit on the fixture</source>
        <translation>当前设备完成后停止产线</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1087"/>
        <source>Fix what is listed below, then press Check again</source>
        <translation>请修正下列问题，然后按“重新检查”</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1090"/>
        <source>The device cannot be locked now: press Start to try again once it is mended</source>
        <translation>目前无法锁定设备：排除故障后按“开始”重试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1092"/>
        <source>The device is in use elsewhere: press Start to try again</source>
        <translation>设备正被其他程序使用：请按“开始”重试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1096"/>
        <source>Connect the next unit</source>
        <translation>请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1097"/>
        <source>Scan the board</source>
        <translation>请扫描电路板</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1098"/>
        <source>No unit on the fixture (%1). Connect the next unit</source>
        <translation>治具上没有设备（%1）。请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1099"/>
        <source>Take the unit off the fixture</source>
        <translation>请从治具上取下设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1106"/>
        <source>Serial number: %1</source>
        <translation>序列号：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1108"/>
        <source>Step %1 of %2: %3</source>
        <translation>第 %1 步，共 %2 步：%3</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1110"/>
        <source>Connecting to the unit</source>
        <translation>正在连接设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1120"/>
        <source>Failed at: %1</source>
        <translation>失败于：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1166"/>
        <source>running</source>
        <translation>进行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1351"/>
        <source>about %1 left</source>
        <translation>约剩 %1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="1372"/>
        <source>UVC Capture station (simulated device)</source>
        <translation>UVC Capture 工位（模拟设备）</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="230"/>
        <source>The unit was disconnected: check its cable and test it again</source>
        <translation>设备已断开：请检查其线缆后重新测试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="232"/>
        <source>No unit answers on the fixture: check its cable and test it again</source>
        <translation>治具上没有设备应答：请检查其线缆后重新测试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="234"/>
        <source>No input signal: check the cable</source>
        <translation>无输入信号：请检查线缆</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="236"/>
        <source>Out of limits: %1. Set the unit aside</source>
        <translation>超出限值：%1。请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="238"/>
        <source>The unit refused its firmware: set the unit aside</source>
        <translation>设备拒绝了固件：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="240"/>
        <source>The plan's MCU firmware does not fit this unit: call the line's engineer</source>
        <translation>计划中的 MCU 固件超出此设备的容量：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="242"/>
        <source>The unit does not report what the plan expects: set the unit aside</source>
        <translation>设备报告的内容与计划不符：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="244"/>
        <source>The unit's serial number cannot be read: set the unit aside</source>
        <translation>无法读取设备的序列号：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="246"/>
        <source>The unit carries a serial number this line never gave: set it aside and call the line's engineer</source>
        <translation>设备带有本产线从未分配的序列号：请将其放到一边并联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="249"/>
        <source>The unit refused its serial number: set the unit aside</source>
        <translation>设备拒绝写入序列号：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="251"/>
        <source>The unit refused its HDCP key: set the unit aside</source>
        <translation>设备拒绝写入 HDCP 密钥：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="253"/>
        <source>The unit's record cannot be kept: call the line's engineer</source>
        <translation>无法保存此设备的记录：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="255"/>
        <source>The station stopped during the test: test the unit again</source>
        <translation>测试过程中工位已停止：请重新测试此设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="257"/>
        <source>This unit was recorded as board %1</source>
        <translation>此设备已登记为电路板 %1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="259"/>
        <source>A file of the plan cannot be read: call the line's engineer</source>
        <translation>无法读取计划中的文件：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="270"/>
        <source>The line's store cannot be reached: call the line's engineer</source>
        <translation>无法连接产线的数据库：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="274"/>
        <source>The line's store refused this station: call the line's engineer</source>
        <translation>产线的数据库拒绝了本工位：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="276"/>
        <source>The line's store is busy: test the unit again</source>
        <translation>产线的数据库正忙：请重新测试此设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="278"/>
        <source>The line has no serial numbers left: call the line's engineer</source>
        <translation>产线的序列号已用完：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="280"/>
        <source>The line has no HDCP keys left: call the line's engineer</source>
        <translation>产线的 HDCP 密钥已用完：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="282"/>
        <source>The line's HDCP key cannot be used: call the line's engineer</source>
        <translation>产线的 HDCP 密钥无法使用：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="289"/>
        <source>The record file cannot be written: call the line's engineer</source>
        <translation>无法写入记录文件：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="291"/>
        <source>The line's store is not set up: call the line's engineer</source>
        <translation>产线数据库尚未建立：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="295"/>
        <source>The line's store is of another version: call the line's engineer</source>
        <translation>产线数据库版本不符：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="297"/>
        <source>This station cannot open the line's store: call the line's engineer</source>
        <translation>本工位无法打开产线数据库：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="299"/>
        <source>The line's store can be read by others: call the line's engineer</source>
        <translation>产线数据库可被他人读取：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="303"/>
        <source>The line's store failed: call the line's engineer</source>
        <translation>产线的数据库出错：请联系产线工程师</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="305"/>
        <source>The unit failed: set the unit aside</source>
        <translation>设备测试失败：请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="344"/>
        <source>The plan</source>
        <translation>计划</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="345"/>
        <source>The unit's model</source>
        <translation>设备型号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="346"/>
        <source>The firmware versions expected</source>
        <translation>预期的固件版本</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="347"/>
        <source>The serial numbers</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="348"/>
        <source>The board's scan</source>
        <translation>电路板扫描</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="349"/>
        <source>How units start</source>
        <translation>设备的启动方式</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="350"/>
        <source>The measurements</source>
        <translation>测量项</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="352"/>
        <source>The line's store</source>
        <translation>产线的数据库</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="353"/>
        <source>The record file</source>
        <translation>记录文件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="354"/>
        <source>The HDCP keys</source>
        <translation>HDCP 密钥</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="355"/>
        <source>The MCU firmware</source>
        <translation>MCU 固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="356"/>
        <source>The capture firmware</source>
        <translation>采集固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="357"/>
        <source>The EDID tables</source>
        <translation>EDID 表</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="358"/>
        <source>The EDID mode</source>
        <translation>EDID 模式</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="359"/>
        <source>The default EDID slot</source>
        <translation>默认 EDID 槽位</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="360"/>
        <source>The restart</source>
        <translation>重启</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="361"/>
        <source>The simulated device</source>
        <translation>模拟设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="362"/>
        <source>The supervisor's PIN</source>
        <translation>主管 PIN 码</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="363"/>
        <source>The sounds</source>
        <translation>提示音</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="379"/>
        <source>connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="380"/>
        <source>MCU firmware</source>
        <translation>MCU 固件</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="382"/>
        <source>capture firmware</source>
        <translation>采集固件</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="384"/>
        <source>EDID tables</source>
        <translation>EDID 表</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="389"/>
        <source>measurements</source>
        <translation>测量</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="393"/>
        <source>serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="395"/>
        <source>HDCP key</source>
        <translation>HDCP 密钥</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="397"/>
        <source>restart</source>
        <translation>重启</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="400"/>
        <source>final check</source>
        <translation>最终检查</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="420"/>
        <source>unit record</source>
        <translation>产品记录</translation>
    </message>
</context>
<context>
    <name>station::ReportPage</name>
    <message>
        <location filename="../../core/station/report_page.cpp" line="31"/>
        <source>Shift report</source>
        <translation>班次报告</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="32"/>
        <source>%1 to %2 (UTC)</source>
        <translation>%1 至 %2（协调世界时）</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="33"/>
        <source>from the first unit</source>
        <translation>自第一台产品起</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="34"/>
        <source>now</source>
        <translation>现在</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="35"/>
        <source>Figures as of %1 (UTC).</source>
        <translation>数据截至 %1（协调世界时）。</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="36"/>
        <source>This page reloads itself every %1 s.</source>
        <translation>本页每 %1 秒自动刷新。</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="37"/>
        <source>No units in this range.</source>
        <translation>此时间范围内没有产品。</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="38"/>
        <source>Units</source>
        <translation>产品数</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="39"/>
        <source>Passed</source>
        <translation>通过</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="40"/>
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="41"/>
        <source>Retests</source>
        <translation>复测</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="42"/>
        <source>First-pass yield</source>
        <translation>直通率</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="43"/>
        <source>Yield</source>
        <translation>良率</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="44"/>
        <source>Units per hour</source>
        <translation>每小时产量</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="45"/>
        <source>Key pool</source>
        <translation>密钥池</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="46"/>
        <source>free</source>
        <translation>空闲</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="47"/>
        <source>claimed</source>
        <translation>已领用</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="48"/>
        <source>used</source>
        <translation>已使用</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="49"/>
        <source>failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="50"/>
        <source>Yield per hour</source>
        <translation>每小时良率</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="51"/>
        <source>Hour</source>
        <translation>小时</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="52"/>
        <source>Failures by step</source>
        <translation>各步骤失败</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="53"/>
        <source>Failures by measurement</source>
        <translation>各测量项超限</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="54"/>
        <source>Step</source>
        <translation>步骤</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="55"/>
        <source>Measurement</source>
        <translation>测量项</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="56"/>
        <source>Failed runs</source>
        <translation>失败次数</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="57"/>
        <source>Cumulative share</source>
        <translation>累计占比</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="58"/>
        <source>Cycle time per station</source>
        <translation>各工位节拍时间</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="59"/>
        <source>Cycle time (s)</source>
        <translation>节拍时间（秒）</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="60"/>
        <source>Runs</source>
        <translation>测试次数</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="61"/>
        <source>p50</source>
        <translation>50%分位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="62"/>
        <source>p90</source>
        <translation>90%分位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="63"/>
        <source>Measurements</source>
        <translation>测量项</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="64"/>
        <source>Value</source>
        <translation>数值</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="65"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="66"/>
        <source>Mean</source>
        <translation>均值</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="67"/>
        <source>Standard deviation</source>
        <translation>标准差</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="68"/>
        <source>Cpk</source>
        <translation>过程能力指数</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="69"/>
        <source>Low limit</source>
        <translation>下限</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="70"/>
        <source>High limit</source>
        <translation>上限</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="71"/>
        <source>No limits</source>
        <translation>无限值</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="72"/>
        <source>Stations</source>
        <translation>工位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="73"/>
        <source>Station</source>
        <translation>工位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="74"/>
        <source>Cycle p50</source>
        <translation>节拍50%分位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="75"/>
        <source>Cycle p90</source>
        <translation>节拍90%分位</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="76"/>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <location filename="../../core/station/report_page.cpp" line="77"/>
        <source>A chart could not be drawn: %1</source>
        <translation>图表无法绘制：%1</translation>
    </message>
</context>
</TS>
