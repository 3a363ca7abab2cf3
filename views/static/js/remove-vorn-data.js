/* Cloud data removal page: the snapshot counts, then the removal. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var unknown = 'Unknown error occured.  See application log.';

  $(function () {
    var $page = $('#remove-vorn-data-page');
    if (!$page.length) return;
    var route = $page.attr('data-userdata-route');
    var $result = $('#remove-vorn-data-result');
    var $btn = $('#remove-vorn-data');

    function fail(xhr) {
      var err = vl.errorOf(xhr);
      $result.empty();
      if (err !== null) $result.append(vl.badge('danger', 'Failed'), $('<span class="ml-2"></span>').text(err));
      else $result.append(vl.badge('danger', 'Error'), $('<span class="ml-2"></span>').text(unknown));
    }

    $('#removal-loading').show();
    $.ajax({ url: route, method: 'GET', dataType: 'text' })
      .done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        var data = {};
        try { data = JSON.parse(answer) || {}; } catch (e) { /* counts stay empty */ }
        $('#ad-group-count').text(String(data.adGroupCount));
        $('#vorn-group-count').text(String(data.vornGroupCount));
        $('#ad-user-count').text(String(data.adUserCount));
        $('#vorn-user-count').text(String(data.vornUserCount));
        $('#removal-loading').hide();
        $btn.prop('disabled', false);
      })
      .fail(function (xhr) { $('#removal-loading').hide(); fail(xhr); });

    $btn.on('click', function () {
      $btn.prop('disabled', true);
      $.ajax({ url: route, method: 'POST', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var body = {};
          try { body = JSON.parse(answer) || {}; } catch (e) { /* no redirect */ }
          $result.empty().append(vl.badge('success', 'Success'));
          if (typeof body.redirect === 'string' && body.redirect.charAt(0) === '/' && body.redirect.charAt(1) !== '/') {
            $result.append($('<span class="ml-2"></span>').text('Redirecting to ' + body.redirect));
            setTimeout(function () { window.location.assign(body.redirect); }, 1000);
          }
        })
        .fail(function (xhr) { fail(xhr); $btn.prop('disabled', false); });
    });
  });
}(window, jQuery));
