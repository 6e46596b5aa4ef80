<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>stationview::StationView</name>
    <message>
        <location filename="../../window/station/station_view.cpp" line="37"/>
        <source>connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="39"/>
        <source>MCU firmware</source>
        <translation>MCU 固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="41"/>
        <source>capture firmware</source>
        <translation>采集固件</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="43"/>
        <source>EDID tables</source>
        <translation>EDID 表</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="45"/>
        <source>serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="47"/>
        <source>HDCP key</source>
        <translation>HDCP 密钥</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="49"/>
        <source>restart</source>
        <translation>重启</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="51"/>
        <source>final check</source>
        <translation>最终检查</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="53"/>
        <source>measurements</source>
        <translation>测量</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="96"/>
        <source>done</source>
        <translation>完成</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="97"/>
        <source>skipped</source>
        <translation>跳过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="98"/>
        <source>FAILED</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="105"/>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="114"/>
        <source>UVC Capture station</source>
        <translation>UVC Capture 工位</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="121"/>
        <source>The plan cannot be used:</source>
        <translation>计划无法使用：</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="124"/>
        <source>NOT READY</source>
        <translation>未就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="124"/>
        <source>Fix the plan, then open the station again</source>
        <translation>请修正计划，然后重新打开工位</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="182"/>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="185"/>
        <source>Space or Enter</source>
        <translation>空格键或回车键</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="197"/>
        <source>Step</source>
        <translation>步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="197"/>
        <source>State</source>
        <translation>状态</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="197"/>
        <location filename="../../window/station/station_view.cpp" line="205"/>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="205"/>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="205"/>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="205"/>
        <source>Failed step</source>
        <translation>失败步骤</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="205"/>
        <source>Cycle</source>
        <translation>周期</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="236"/>
        <source>READY</source>
        <translation>就绪</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="236"/>
        <source>Connect the next unit</source>
        <translation>请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="243"/>
        <source>Units %1   Passed %2   Failed %3   Yield %4</source>
        <translation>总数 %1   通过 %2   失败 %3   良率 %4</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="274"/>
        <source>RUNNING</source>
        <translation>运行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="274"/>
        <source>Connecting to the unit</source>
        <translation>正在连接设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="307"/>
        <source>running</source>
        <translation>进行中</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="309"/>
        <source>Step %1 of %2: %3</source>
        <translation>第 %1 步，共 %2 步：%3</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="337"/>
        <location filename="../../window/station/station_view.cpp" line="346"/>
        <source>PASS</source>
        <translation>通过</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="337"/>
        <source>Take the unit off the fixture</source>
        <translation>请从治具上取下设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="339"/>
        <source>Failed at: %1</source>
        <translation>失败于：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="340"/>
        <source>Set the unit aside</source>
        <translation>请将此设备放到一边</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="341"/>
        <location filename="../../window/station/station_view.cpp" line="346"/>
        <location filename="../../window/station/station_view.cpp" line="359"/>
        <source>FAIL</source>
        <translation>失败</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="359"/>
        <source>The station stopped: %1</source>
        <translation>工位已停止：%1</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="361"/>
        <source>No unit on the fixture (%1). Connect the next unit</source>
        <translation>治具上没有设备（%1）。请连接下一台设备</translation>
    </message>
    <message>
        <location filename="../../window/station/station_view.cpp" line="380"/>
        <source>A unit is running: wait for its end before closing.</source>
        <translation>设备正在处理中：请等待结束后再关闭。</translation>
    </message>
</context>
</TS>
