<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>stationview::StationView</name>
    <message>
        <location filename="../../window/station/station_view.cpp" line="132"/>
        <source>done</source>
        <translation>完成</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="133"/>
        <source>skipped</source>
        <translation>跳过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="134"/>
        <source>FAILED</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="141"/>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="196"/>
        <source>UVC Capture station</source>
        <translation>UVC Capture 工位</translation>
    </message>
    <message>
        <source>UVC Capture station (simulated device)</source>
        <translation>UVC Capture 工位（模拟设备）</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="224"/>
        <source>Closing once this unit has ended</source>
        <translation>当前设备完成后关闭</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="297"/>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="300"/>
        <source>Space or Enter</source>
        <translation>空格键或回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="302"/>
        <source>Check again</source>
        <translation>重新检查</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="305"/>
        <source>Enter</source>
        <translation>回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="319"/>
        <source>Step</source>
        <translation>步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="319"/>
        <source>State</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="319"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="328"/>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="328"/>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="328"/>
        <source>Failed step</source>
        <translation>失败步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="328"/>
        <source>Cycle</source>
        <translation>周期</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="370"/>
        <source>The station cannot start:</source>
        <translation>工位无法启动：</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="371"/>
        <source>NOT READY</source>
        <translation>未就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="167"/>
        <source>READY</source>
        <translation>就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="168"/>
        <source>RUNNING</source>
        <translation>运行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="169"/>
        <source>PASS</source>
        <translation>通过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="170"/>
        <source>FAIL</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="171"/>
        <source>STOPPED</source>
        <translation>已停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="179"/>
        <source>A unit is running: wait for its end before closing.</source>
        <translation>设备正在处理中：请等待结束后再关闭。</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="180"/>
        <source>Closing once this unit has ended</source>
        <translation>当前设备完成后关闭</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="182"/>
        <source>The line stops after this unit: its firmware write is running</source>
        <translation>当前设备完成后产线停止：正在写入固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="183"/>
        <source>The line stops after this unit</source>
        <translation>当前设备完成后产线停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="184"/>
        <source>The line is stopping</source>
        <translation>产线正在停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="186"/>
        <source>Scan refused: %1</source>
        <translation>扫描被拒绝：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="187"/>
        <source>Nothing was started. Scan the board again</source>
        <translation>未开始任何操作。请重新扫描电路板</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="190"/>
        <source>This unit has passed and is still on the fixture: take it off and connect the next unit</source>
        <translation>此设备已通过，仍在治具上：请取下并连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="191"/>
        <source>This unit (%1) has passed and is still on the fixture: take it off and connect the next unit</source>
        <translation>此设备（%1）已通过，仍在治具上：请取下并连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="193"/>
        <source>The line is stopped. Press Start to go on</source>
        <translation>产线已停止。按“开始”继续</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="195"/>
        <source>The station stopped: %1</source>
        <translation>工位已停止：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="196"/>
        <source>Press Start to go on once it is mended</source>
        <translation>排除故障后按“开始”继续</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="198"/>
        <source>The station cannot start:</source>
        <translation>工位无法启动：</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="210"/>
        <source>Units %1   Passed %2   Failed %3   Retests %4   First-pass yield %5   Yield %6</source>
        <translation>设备 %1   通过 %2   失败 %3   复测 %4   直通率 %5   良率 %6</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="220"/>
        <source>next: %1</source>
        <translation>下一块板：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="227"/>
        <source>UVC Capture station</source>
        <translation>UVC Capture 工位</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="346"/>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="349"/>
        <source>Space or Enter</source>
        <translation>空格键或回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="351"/>
        <source>Check again</source>
        <translation>重新检查</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="354"/>
        <source>Enter</source>
        <translation>回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="373"/>
        <source>Step</source>
        <translation>步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="373"/>
        <source>State</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="373"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="385"/>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="385"/>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="385"/>
        <source>Failed step</source>
        <translation>失败步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="385"/>
        <source>Cycle</source>
        <translation>周期</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="498"/>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="499"/>
        <source>Stop the line after the unit on the fixture</source>
        <translation>当前设备完成后停止产线</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="514"/>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="526"/>
        <source>Fix what is listed below, then press Check again</source>
        <translation>请修正下列问题，然后按“重新检查”</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="528"/>
        <source>The device is in use elsewhere: press Start to try again</source>
        <translation>设备正被其他程序使用：请按“开始”重试</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="532"/>
        <source>Connect the next unit</source>
        <translation>请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="533"/>
        <source>Scan the board</source>
        <translation>请扫描电路板</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="534"/>
        <source>No unit on the fixture (%1). Connect the next unit</source>
        <translation>治具上没有设备（%1）。请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="535"/>
        <source>Take the unit off the fixture</source>
        <translation>请从治具上取下设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="542"/>
        <source>Serial number: %1</source>
        <translation>序列号：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="544"/>
        <source>Step %1 of %2: %3</source>
        <translation>第 %1 步，共 %2 步：%3</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="546"/>
        <source>Connecting to the unit</source>
        <translation>正在连接设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="556"/>
        <source>Failed at: %1</source>
        <translation>失败于：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="556"/>
        <source>Set the unit aside</source>
        <translation>请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="597"/>
        <source>running</source>
        <translation>进行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="774"/>
        <source>about %1 left</source>
        <translation>约剩 %1</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="343"/>
        <source>connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="344"/>
        <source>MCU firmware</source>
        <translation>MCU 固件</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="346"/>
        <source>capture firmware</source>
        <translation>采集固件</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="348"/>
        <source>EDID tables</source>
        <translation>EDID 表</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="353"/>
        <source>measurements</source>
        <translation>测量</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="357"/>
        <source>serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="359"/>
        <source>HDCP key</source>
        <translation>HDCP 密钥</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="361"/>
        <source>restart</source>
        <translation>重启</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="364"/>
        <source>final check</source>
        <translation>最终检查</translation>
    </message>
    <message>
        <location filename="../../core/station/steps.cpp" line="384"/>
        <source>unit record</source>
        <translation>产品记录</translation>
    </message>
</context>
</TS>
